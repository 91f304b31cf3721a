#pragma once

// The checks of one scan under one time-out: the anti-spam check, then for a clean message that is
// not held back the anti-phishing engines and the cloud's URL reputation. Optionally each scanned
// message is saved as a file for diagnosis.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "antiphishing/interim_engines.h"
#include "oem/helpers/qv_sdk/thread.h"
#include "oxa/rtl/object.h"
#include "url_reputation.h"

namespace vexsdk {

class AntispamEngine;
class DwcSwitch;
struct CheckResult;
struct EngineSettings;
struct ScanMessageInfo;

// One immutable value that a writer replaces while readers keep the one they took. A mutex guards
// only the hand-over of the pointer (the standard library's atomic shared pointer is opaque to the
// thread sanitizer).
template <typename T>
class Published {
public:
    explicit Published(std::shared_ptr<const T> value) : value_(std::move(value)) {}
    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(std::shared_ptr<const T> value) {
        std::lock_guard lock(mutex_);
        value_.swap(value);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
};

class Scanner {
public:
    // 100-ns ticks on the framework's real-time clock.
    using Clock = std::function<int64_t()>;

    // Absent components are null; `settings` outlives the scanner and is only read.
    Scanner(oxa::IServiceLocator* locator, oxa::RefPtr<DeterministicAPEngine> deterministic,
            oxa::RefPtr<HeuristicAPEngine> heuristic, AntispamEngine* antispam, UrlReputationClient* cloud,
            DwcSwitch* cloud_switch, const EngineSettings* settings, Clock clock = {});
    // Cancels the URL requests not started and waits for the running ones.
    ~Scanner();

    // Holding is allowed only to an asynchronous scan whose engine has a reputation-filtering
    // store; `rescan` tells whether the anti-spam check asked for it.
    void Scan(const ScanMessageInfo& info, CheckResult& result, bool& rescan, bool holding_allowed);
    void Scan(const ScanMessageInfo& info, CheckResult& result);

    // Called while scans run: a scan reads the settings once, as a whole.
    void EnableMimeSaving(const oxa::u16string_t& folder);
    void DisableMimeSaving();
    // A running scan keeps the engines it started with.
    void ReplaceAntiPhishing(oxa::RefPtr<DeterministicAPEngine> deterministic,
                             oxa::RefPtr<HeuristicAPEngine> heuristic);

private:
    struct MimeSaving {
        bool enabled = false;
        std::string folder;  // UTF-8
    };
    struct AntiPhishing {
        oxa::RefPtr<DeterministicAPEngine> deterministic;
        oxa::RefPtr<HeuristicAPEngine> heuristic;
    };

    void CheckTimeout(int64_t deadline, bool limited) const;
    bool CheckAntiPhishing(const AntiPhishing& engines, const void* mime_info,
                           const std::vector<std::string>& urls) const;
    void SaveMime(const std::string& folder, const ScanMessageInfo& info) const;
    static void SetUrlReputationVerdict(CheckResult& result, bool phishing, bool malware);

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    // Fetched once, so that concurrent scans never replace each other's reference.
    oxa::RefPtr<oxa::ITracer> tracer_;
    AntispamEngine* antispam_;
    UrlReputationClient* cloud_;
    DwcSwitch* switch_;
    const EngineSettings* settings_;
    Clock clock_;
    Published<MimeSaving> mime_saving_;
    Published<AntiPhishing> anti_phishing_;
    qv_sdk::ThreadPool pool_;
};

}  // namespace vexsdk
