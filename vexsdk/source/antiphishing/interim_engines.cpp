// TEMPORARY: replaced by the anti-phishing subsystem.
#include "antiphishing/interim_engines.h"

namespace vexsdk {
namespace {

// Read by both factories through Create; 0 lets creation go ahead.
std::atomic<oxa::result_t> creation_failure{0};
std::atomic<int> live_engines{0};

template <typename E>
oxa::result_t Create(oxa::RefPtr<E>& out) {
    // Cleared first, so a failed creation leaves the pointer null. The factories test that pointer
    // to decide whether to count an engine.
    out.Reset();
    const oxa::result_t failure = creation_failure.load();
    if (oxa::Failed(failure))
        return failure;
    out.Reset(new E);
    return oxa::result::NoError;
}

}  // namespace

uint32_t APEngine::Release() {
    // fetch_sub returns the old count, so exactly one caller sees the step from 1 to 0 and
    // deletes. The result is kept in a local because the members are gone after the delete.
    const uint32_t left = references_.fetch_sub(1) - 1;
    if (left == 0) {
        --live_engines;
        delete this;
    }
    return left;
}

oxa::result_t APEngine::QueryInterface(oxa::iid_t id, void** out) {
    // Only id 0 is answered; for any other id *out is left untouched.
    if (id != 0)
        return oxa::result::InterfaceNotSupported;
    *out = static_cast<oxa::IObject*>(this);
    AddRef();
    return oxa::result::NoError;
}

oxa::result_t DeterministicAPEngine::CheckUrl(const char* url, bool* phishing) {
    if (url == nullptr)
        return oxa::result::InvalidArgument;
    *phishing = false;
    return oxa::result::NoError;
}

oxa::result_t HeuristicAPEngine::CheckMessage(const void*, bool* phishing) {
    *phishing = false;
    return oxa::result::NoError;
}

oxa::result_t DeterministicAPFactory::CreateEngine(oxa::IServiceLocator*,
                                                   oxa::RefPtr<DeterministicAPEngine>& out,
                                                   const std::string&) {
    const oxa::result_t rc = Create(out);
    if (out)
        ++live_engines;
    return rc;
}

oxa::result_t HeuristicAPFactory::CreateEngine(oxa::IServiceLocator*, oxa::RefPtr<HeuristicAPEngine>& out,
                                               const std::string&) {
    const oxa::result_t rc = Create(out);
    if (out)
        ++live_engines;
    return rc;
}

oxa::result_t SetAPCreationFailure(oxa::result_t code) {
    // The exchange hands back the earlier code in one atomic step, so a test can restore it
    // afterwards.
    return creation_failure.exchange(code);
}

int LiveAPEngines() {
    return live_engines.load();
}

}  // namespace vexsdk
