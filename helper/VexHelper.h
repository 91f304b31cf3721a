#pragma once

// The program's filter: each FILE goes to the scan service, and its result comes back as the
// headers to add, the configured failure reply, or a refusal, counted in the statistics. It also
// owns the helper's own settings and the start-up base update.

#include <atomic>
#include <condition_variable>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AntiSpamAPI.h"
#include "Config.h"
#include "Statistics.h"
#include "brthelper/BRTFilter.h"

enum class FailurePolicy { pass = 0, reject = 1, error = 2 };

struct HelperSettings {
    std::string errorHeader = "X-VEX-Error";
    brthelper::Logger::LogLevel logLevel = brthelper::Logger::info;
    FailurePolicy failurePolicy = FailurePolicy::pass;
};

HelperSettings LoadHelperSettings(const Config& config);

// The header-action map of pairs, the first of each action kept.
brthelper::BRTFilter::Ok MakeHeaderActions(
    std::vector<std::pair<brthelper::BRTFilter::HeaderAction, std::string>> actions);

class VexHelper : public brthelper::BRTFilter {
public:
    VexHelper(std::istream& input, std::ostream& output, AntiSpamAPI& scanService, Config& config,
              Statistics& statistics);
    ~VexHelper() override;

    int interfaceVersion(int serverVersion) override;
    void onQuit() override;
    void file(std::string_view path, Callback callback) override;

    bool init();
    void updateDatabases();
    // Whether the update succeeded or found nothing to update.
    bool waitDatabaseUpdate();
    std::string versionInfo();
    void updateSettings(const Config& config);
    void applyStatisticsSettings(const Config& config);

private:
    void onScanResult(const AntiSpamAPI::ScanResult& result, const Callback& reply);
    void applyFailurePolicy(const std::string& message, const Callback& reply);
    void countIf(int32_t id);

    AntiSpamAPI& scanService_;
    Config& config_;
    Statistics& statistics_;
    bool initialized_ = false;
    std::atomic<bool> statisticsEnabled_{true};
    HelperSettings settings_;
    std::mutex settingsMutex_;
    std::mutex updateMutex_;
    std::condition_variable updateCondition_;
    bool updateDone_ = false;
    bool updateSucceeded_ = false;
};
