/*
 * Supplies the non-template helpers of the frame around each engine export: the call hook, trace
 * text and two ways to refuse a call. The refusals throw, and the frame's handler traces them and
 * turns them into result codes, so they belong inside the work.
 */
#include "api/frame.h"

namespace vexsdk::api {
namespace {

std::atomic<CallHook> call_hook{nullptr};

}  // namespace

// Returns the previous hook, so a test can put it back.
CallHook SetCallHook(CallHook hook) { return call_hook.exchange(hook); }
CallHook CurrentCallHook() { return call_hook.load(std::memory_order_relaxed); }

void WriteNamedText(oxa::TextFormatStream& stream, const char* name, const char* value) {
    stream << (name ? name : "(null)") << "=";
    if (value) {
        stream << "'" << value << "'";
    } else {
        stream << "NULL";
    }
}

void TraceResult(oxa::ITracer* tracer, const char* name, int32_t code) {
    oxa::TraceRecord record(tracer, oxa::trace_level::Info);
    if (record.active()) {
        oxa::TextFormatStream(record) << "API CALL: " << name << " returned: " << qv_sdk::GetApiResultCodeText(code);
    }
}

void ThrowBadParameter(const std::string& description) {
    throw oxa::ResultCodeException(__FILE__, __LINE__, oxa::result::InvalidArgument) << description.c_str();
}

// Does not lock; the caller's table lock must cover both this check and the write after it.
void RequireNotInitialized(const Engine& engine) {
    if (engine.IsInitialized()) {
        throw oxa::ResultCodeException(__FILE__, __LINE__, oxa::result::AlreadyDone)
            << "VEX SDK is already initialized. Call this function before VEX_InitializeInprocMode";
    }
}

}  // namespace vexsdk::api
