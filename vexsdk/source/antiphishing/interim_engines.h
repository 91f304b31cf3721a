#pragma once

// TEMPORARY: interim anti-phishing engines, to be replaced by the anti-phishing subsystem. They
// answer "not phishing" for every URL and message, as engines over bases without URL masks do.

#include <atomic>
#include <cstdint>
#include <string>

#include "oxa/rtl/module_lock.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"

namespace vexsdk {

class APEngine : public oxa::IObject {
public:
    uint32_t AddRef() override { return references_.fetch_add(1) + 1; }
    uint32_t Release() override;
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override;

protected:
    virtual ~APEngine() = default;

private:
    oxa::detail::ObjectModuleAutoLock live_;
    std::atomic<uint32_t> references_{0};
};

// The checks are virtual so that the scanner's tests can script their answers.
class DeterministicAPEngine : public APEngine {
public:
    // 0x80000046 without a URL.
    virtual oxa::result_t CheckUrl(const char* url, bool* phishing);
};

class HeuristicAPEngine : public APEngine {
public:
    // `mime_info` is the check's vex_engine::SessionMimeInfo.
    virtual oxa::result_t CheckMessage(const void* mime_info, bool* phishing);
};

struct DeterministicAPFactory {
    static oxa::result_t CreateEngine(oxa::IServiceLocator* locator, oxa::RefPtr<DeterministicAPEngine>& out,
                                      const std::string& update_dir);
};

struct HeuristicAPFactory {
    static oxa::result_t CreateEngine(oxa::IServiceLocator* locator, oxa::RefPtr<HeuristicAPEngine>& out,
                                      const std::string& update_dir);
};

// A test hook: while set to a failure code, every creation fails with it; returns the previous one.
oxa::result_t SetAPCreationFailure(oxa::result_t code);
// A test hook: the engines alive now.
int LiveAPEngines();

}  // namespace vexsdk
