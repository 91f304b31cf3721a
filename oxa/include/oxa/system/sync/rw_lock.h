#pragma once

// A read-write lock that prefers writers: once a writer waits, new readers wait behind it, so a
// stream of readers cannot starve writers. Not recursive. Taking or releasing it either succeeds or
// throws oxa::CheckResultFailedException with the code of the system error (see lock_traits.h).

#include <pthread.h>

#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"

namespace oxa {

class RwLock : NonCopyable {
public:
    RwLock();
    ~RwLock();

    void LockShared();
    void LockExclusive();
    void Unlock();

    // Destroys the system lock: 0, or the failure's ErrnoToPlatformResult with the lock still
    // usable. Closing a closed lock does nothing.
    result_t Close();
    bool IsInitialized() const { return initialized_; }

    // The standard lockable names, for std::unique_lock and std::shared_lock.
    void lock() { LockExclusive(); }
    void unlock() { Unlock(); }
    void lock_shared() { LockShared(); }
    void unlock_shared() { Unlock(); }

private:
    pthread_rwlock_t lock_;
    bool initialized_ = false;
};

}  // namespace oxa
