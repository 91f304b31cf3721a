#pragma once

// How the outcome of an operation becomes its 32-bit result: engine codes as 0xA0000000 | n,
// framework codes unchanged, exceptions caught at the operation's boundary and traced.

#include <cstdint>
#include <exception>

#include "DIdavo/VEXError.h"
#include "WrapperInterfaces.h"
#include "oxa/rtl/object.h"

namespace vex_engine {

inline constexpr method_result_t kOk = 0x20000000;
inline constexpr method_result_t kEngineFailure = 0xA0000000;
inline constexpr method_result_t kInvalidArgument = 0xA0000001;
inline constexpr method_result_t kInvalidData = 0xA0000002;
inline constexpr method_result_t kNoMemory = 0xA0000003;
inline constexpr method_result_t kEngineInit = 0xA000001C;
inline constexpr method_result_t kCompilerFailed = 0xA00000CB;
inline constexpr method_result_t kUnspecified = 0xA00000FF;

// 0 gives success; n gives 0xA0000000 | n.
constexpr method_result_t EngineResult(int code) {
    return code == 0 ? kOk : kEngineFailure | (static_cast<uint32_t>(code) & 0xFF);
}

constexpr bool Failed(method_result_t result) {
    return static_cast<int32_t>(result) < 0;
}

// The line is formatted into 1000 bytes (a longer one is cut) and written at engine level 2.
void TraceError(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
// "Exception in (<name>), content (<what>)".
void TraceOperationException(const char* name, const char* what) noexcept;

// Inside a handler: VEXErrorException n gives 0xA0000000 | n, std::out_of_range 0x8000005E, any
// other exception the framework's code for it.
method_result_t CurrentExceptionToResult() noexcept;
// The same, then "Exception in (<name>), oxa error code: 0x<result>".
method_result_t CurrentExceptionToTracedResult(const char* name) noexcept;

// The default boundary: a standard exception gives `fallback` after its line; the binding's C
// calls turn everything else into codes before it could get here.
template <typename F>
method_result_t Boundary(const char* name, F&& body, method_result_t fallback = kNoMemory) {
    try {
        return body();
    } catch (const std::exception& e) {
        TraceOperationException(name, e.what());
        return fallback;
    }
}

// The boundary that catches everything.
template <typename F>
method_result_t CatchAllBoundary(const char* name, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return CurrentExceptionToTracedResult(name);
    }
}

// The tracer of the process's trace lines: a counted reference, so that a line written after the
// object that supplied it is gone still reaches a live tracer. Setting releases the one before.
void SetProcessTracer(oxa::ITracer* tracer);
oxa::ITracer* GetProcessTracer();

}  // namespace vex_engine
