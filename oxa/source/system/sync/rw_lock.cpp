/*
 * Wraps a pthread read-write lock that prefers waiting writers over new readers. Errors from
 * locking and unlocking go through CheckLockError, while Close returns its error as a result and
 * the destructor drops it.
 */
#include "oxa/system/sync/rw_lock.h"

#include "oxa/system/sync/lock_traits.h"

namespace oxa {

RwLock::RwLock() {
    pthread_rwlockattr_t attributes;
    CheckLockError(pthread_rwlockattr_init(&attributes), __FILE__, __LINE__);
    // With this kind, a thread that holds the shared lock and asks for it again can deadlock
    // behind a waiting writer.
    int error = pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (error == 0) error = pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    CheckLockError(error, __FILE__, __LINE__);
    initialized_ = true;
}

RwLock::~RwLock() { (void)Close(); }

void RwLock::LockShared() { CheckLockError(pthread_rwlock_rdlock(&lock_), __FILE__, __LINE__); }

void RwLock::LockExclusive() { CheckLockError(pthread_rwlock_wrlock(&lock_), __FILE__, __LINE__); }

void RwLock::Unlock() { CheckLockError(pthread_rwlock_unlock(&lock_), __FILE__, __LINE__); }

result_t RwLock::Close() {
    if (!initialized_) return result::NoError;
    const int error = pthread_rwlock_destroy(&lock_);
    if (error != 0) return ErrnoToPlatformResult(error);
    initialized_ = false;
    return result::NoError;
}

}  // namespace oxa
