#pragma once

// The frame every export on an engine handle runs in: the engine table lock, the handle lookup,
// the "API CALL: " line, the work inside a handler that traces and maps its exceptions, and the
// result line.

#include <atomic>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>
#include <string>

#include "api/engine_table.h"
#include "oem/helpers/qv_sdk/to_string.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"
#include "vexsdk.h"

namespace vexsdk::api {

enum class LockMode { Shared, Exclusive };

// What the work answers; `traced` false skips the result line (the service rule's refusal).
struct Outcome {
    int32_t code;
    bool traced = true;
    Outcome(int32_t result) : code(result) {}  // NOLINT: the work's plain answer
    Outcome(int32_t result, bool trace_result) : code(result), traced(trace_result) {}
};

// How exceptions leaving the work are handled: every standard exception is traced and mapped, or
// (System) framework exceptions are traced, Boost system errors mapped from their errno and traced
// as one "error:" line, and other exceptions left to the outermost handler.
enum class Handler { Standard, System };

// A test seam: called with the export's name at the start of every frame's work.
using CallHook = void (*)(const char* name);
CallHook SetCallHook(CallHook hook);
CallHook CurrentCallHook();

// "name='value'", or "name=NULL" for a null value.
void WriteNamedText(oxa::TextFormatStream& stream, const char* name, const char* value);

void TraceResult(oxa::ITracer* tracer, const char* name, int32_t code);

// Throws 0x80000046 with the description.
[[noreturn]] void ThrowBadParameter(const std::string& description);
// The check of the setters allowed before initialisation only.
void RequireNotInitialized(const Engine& engine);

class TableLock {
public:
    TableLock(LockMode mode) {  // NOLINT
        if (mode == LockMode::Exclusive) {
            EngineTable::Lock().LockExclusive();
        } else {
            EngineTable::Lock().LockShared();
        }
    }
    ~TableLock() noexcept(false) {
        if (std::uncaught_exceptions() > exceptions_) {
            try {
                EngineTable::Lock().Unlock();
            } catch (...) {
            }
        } else {
            EngineTable::Lock().Unlock();
        }
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    int exceptions_ = std::uncaught_exceptions();
};

template <Handler H = Handler::Standard, typename Args, typename Work>
int32_t EngineCall(uint64_t handle, LockMode mode, const char* name, Args&& write_args, Work&& work,
                   int32_t invalid_handle = VEX_E_BAD_PARAMETER) noexcept {
    try {
        int32_t result = VEX_E_FAILED;
        {
            TableLock lock(mode);
            Engine& engine = EngineTable::Instance().Get(handle);
            oxa::ITracer* tracer = engine.GetTracer();
            {
                oxa::TraceRecord record(tracer, oxa::trace_level::Info);
                if (record.active()) {
                    oxa::TextFormatStream stream(record);
                    stream << "API CALL: " << name;
                    write_args(stream);
                }
            }
            Outcome outcome = VEX_E_FAILED;
            if constexpr (H == Handler::Standard) {
                try {
                    if (const CallHook hook = CurrentCallHook()) hook(name);
                    outcome = work(engine);
                } catch (const std::exception&) {
                    outcome = qv_sdk::ToApiResultCode(engine.TraceCurrentException((std::string(name) + ": ").c_str()));
                }
            } else {
                try {
                    if (const CallHook hook = CurrentCallHook()) hook(name);
                    outcome = work(engine);
                } catch (const oxa::Exception&) {
                    outcome = qv_sdk::ToApiResultCode(engine.TraceCurrentException((std::string(name) + ": ").c_str()));
                } catch (const boost::system::system_error& e) {
                    int error = e.code().value();
                    outcome = qv_sdk::ToApiResultCode(qv_sdk::ErrnoToResultCode(error));
                    oxa::TraceRecord record(tracer, oxa::trace_level::Info);
                    if (record.active()) {
                        oxa::TextFormatStream(record) << "API CALL: " << name << " error: "
                                                      << qv_sdk::GetApiResultCodeText(outcome.code)
                                                      << ", description: " << e.what();
                    }
                }
            }
            if (outcome.traced) TraceResult(tracer, name, outcome.code);
            result = outcome.code;
        }
        return result;
    } catch (const XInvalidHandle&) {
        return invalid_handle;
    } catch (...) {
        return qv_sdk::ToApiResultCode(oxa::CurrentExceptionToResultCode());
    }
}

inline void NoArguments(oxa::TextFormatStream&) {}

}  // namespace vexsdk::api
