#pragma once

#include <pthread.h>

#include "DIdavo/VEXAllocator.h"

// A POSIX read-write lock whose memory comes from the host allocator. Shared between threads;
// the operations return the POSIX status.
class RWLock {
public:
    // Throws VEXErrorException(3) when the lock cannot be allocated.
    explicit RWLock(const VEXAllocator* allocator);
    ~RWLock();
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    int ReadLock() { return pthread_rwlock_rdlock(lock_); }
    int WriteLock() { return pthread_rwlock_wrlock(lock_); }
    void Unlock() { pthread_rwlock_unlock(lock_); }
    int UnlockChecked() { return pthread_rwlock_unlock(lock_); }

private:
    pthread_rwlock_t* lock_;
    const VEXAllocator* allocator_;
};
