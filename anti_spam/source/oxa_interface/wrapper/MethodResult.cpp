/*
 * Turns exceptions into 32-bit results, writes formatted trace lines, and keeps the process's one
 * counted tracer. The traced conversion runs the plain one first and then reports its code through
 * TraceError. One mutex covers both the tracer pointer and the trace sink, so the two change
 * together.
 */
#include "MethodResult.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "OxaBridges.h"
#include "oxa_engine_rt/engine_trace.h"

namespace vex_engine {

namespace {

constexpr int kLineSize = 1000;
constexpr uint32_t kErrorLevel = 2;

std::mutex g_tracer_mutex;
oxa::ITracer* g_tracer = nullptr;

}  // namespace

void TraceError(const char* format, ...) noexcept {
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length of the uncut text, so a 1200-character line is written as the
    // 999 characters that fitted.
    OxaTraceWrite(kErrorLevel, line, n < kLineSize ? n : kLineSize - 1);
}

void TraceOperationException(const char* name, const char* what) noexcept {
    TraceError("Exception in (%s), content (%s)", name, what);
}

method_result_t CurrentExceptionToResult() noexcept {
    try {
        // Rethrows the exception being handled to sort it by type; with none active, this ends the
        // process.
        throw;
    } catch (const VEXErrorException& e) {
        return EngineResult(e.code);
    } catch (const std::out_of_range&) {
        return static_cast<method_result_t>(oxa::result::InvalidIndex);
    } catch (...) {
        return static_cast<method_result_t>(oxa::TraceCurrentException(nullptr, nullptr));
    }
}

method_result_t CurrentExceptionToTracedResult(const char* name) noexcept {
    const method_result_t result = CurrentExceptionToResult();
    TraceError("Exception in (%s), oxa error code: 0x%X", name, result);
    return result;
}

void SetProcessTracer(oxa::ITracer* tracer) {
    oxa::ITracer* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_tracer_mutex);
        if (tracer == g_tracer)
            return;
        if (tracer != nullptr)
            tracer->AddRef();
        old = g_tracer;
        g_tracer = tracer;
        SetOxaTraceSink(tracer);
    }
    // Released after the lock is gone, so a tracer's destruction never runs under the mutex.
    if (old != nullptr)
        old->Release();
}

oxa::ITracer* GetProcessTracer() {
    std::lock_guard<std::mutex> lock(g_tracer_mutex);
    return g_tracer;
}

}  // namespace vex_engine
