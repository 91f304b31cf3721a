#pragma once

// Framework objects of the engine must not let an exception leave an interface operation: they
// catch everything and turn it into a result code here, writing the exception and the chain of
// its nested exceptions to the host's tracer.

#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"
#include "oxa_engine_rt/engine_exception.h"

namespace oxa {
OXA_ENGINE_RT_BEGIN

// Inside a catch block: the code of the exception being handled (always a failure), its text and
// the texts of its nested exceptions in one record at level 300. A null tracer traces nothing.
result_t TraceCurrentException(ITracer* tracer, const char* prefix) noexcept;
// The same through the locator's tracer; without one, nothing is traced.
result_t TraceCurrentExceptionOnObject(IServiceLocator* locator, const char* prefix) noexcept;

// "<description>. At <file>(<line>) "; an empty text when memory runs out. A file name the locale
// cannot decode is written with '?' for each byte that does not convert.
u16string_t DescribeWithLocation(const Exception& e) noexcept;

// Source position reported for a service a framework object could not obtain.
inline constexpr char kObjclientFile[] =
    "component/oxa/include/component/oxa/rtl/error_handling/../../rtl/objclient";
inline constexpr int32_t kObjclientLine = 103;

// The exception seam of the framework's strategies and factories, for this generation.
struct EngineExceptionPolicy {
    [[noreturn]] static void ThrowGetInterface(iid_t iid, result_t code, const char* file, int line);
    [[noreturn]] static void ThrowRuntimeError(const char* message, const char* file, int line);
    static result_t TraceCurrentExceptionVia(IServiceLocator* locator, const char* prefix) noexcept {
        return TraceCurrentExceptionOnObject(locator, prefix);
    }
    static result_t CurrentExceptionToResultCode() noexcept {
        return TraceCurrentException(nullptr, nullptr);
    }
};

OXA_ENGINE_RT_END
}  // namespace oxa
