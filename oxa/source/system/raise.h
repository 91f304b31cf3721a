#pragma once

// Throw sites of the system helpers, kept in one place so each failure carries its file and line.

#include "oxa/rtl/result.h"

namespace oxa::system_detail {

[[noreturn]] void RaiseSystemException(const char* file, int line, result_t code, const char* message);
[[noreturn]] void RaiseTimeSystemError(const char* file, int line, const char* message);
[[noreturn]] void RaiseCheckResultFailed(const char* file, int line, result_t code);

}  // namespace oxa::system_detail
