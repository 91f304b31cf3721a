#pragma once

// How the error numbers of mutex, read-write lock and condition calls become result codes.

#include "oxa/rtl/result.h"

namespace oxa {

// 0 is success; EBUSY and ETIMEDOUT give False (1); the rest goes through ErrnoToPlatformResult,
// which gives UnspecifiedPlatformError above 75.
result_t LockErrorToResult(int error);

// Throws oxa::CheckResultFailedException when `error` maps to a failure.
void CheckLockError(int error, const char* file, int line);

}  // namespace oxa
