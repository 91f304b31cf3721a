/*
 * Turns pthread error numbers into result codes, and failing codes into exceptions; busy and
 * timed-out locks map to False rather than to a platform error.
 */
#include "oxa/system/sync/lock_traits.h"

#include <cerrno>

#include "../raise.h"

namespace oxa {

result_t LockErrorToResult(int error) {
    if (error == 0) return result::NoError;
    if (error == EBUSY || error == ETIMEDOUT) return result::False;
    return ErrnoToPlatformResult(error);
}

void CheckLockError(int error, const char* file, int line) {
    const result_t code = LockErrorToResult(error);
    if (Failed(code)) system_detail::RaiseCheckResultFailed(file, line, code);
}

}  // namespace oxa
