#pragma once

// How the object shells, factories, strategies and tracer lookups raise and report failures.
// They take this as a template parameter so that a build with another exception family can
// reuse them; the framework's own family is declared here without pulling its class tree in.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"

namespace oxa {

struct FrameworkExceptionPolicy {
    // oxa::GetInterfaceException(iid, file, line, code).
    [[noreturn]] static void ThrowGetInterface(iid_t iid, result_t code, const char* file, int line);
    // oxa::RuntimeError with the message.
    [[noreturn]] static void ThrowRuntimeError(const char* message, const char* file, int line);
    // Inside a catch block: the code of the exception being handled, traced at level 300 through
    // the locator's tracer (when it has one) after the prefix. Never throws.
    static result_t TraceCurrentExceptionVia(IServiceLocator* locator, const char* prefix) noexcept;
    // Inside a catch block: the code of the exception being handled. Never throws.
    static result_t CurrentExceptionToResultCode() noexcept;
};

}  // namespace oxa
