#pragma once

// How the helpers report a failed system call: the error number through the framework's table,
// thrown with the caller's source place.

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/result.h"

namespace qv_sdk::detail {

[[noreturn]] inline void ThrowErrno(int error, const char* file, int line) {
    throw oxa::CheckResultFailedException(file, line, oxa::ErrnoToPlatformResult(error));
}

inline void CheckErrno(int error, const char* file, int line) {
    if (error != 0) ThrowErrno(error, file, line);
}

}  // namespace qv_sdk::detail
