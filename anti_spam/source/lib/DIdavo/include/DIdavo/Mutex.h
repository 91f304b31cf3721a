#pragma once

// Engine mutexes: plain (non-recursive) POSIX mutexes with millisecond time-outs, created through
// the host allocator. Every lock function answers 0 acquired, 1 busy or timed out, 2 failure
// (a null or invalid mutex, any other system error). Time-outs follow the wall clock.

#include <pthread.h>
#include <time.h>

#include "DIdavo/VEXAllocator.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vex_mutex_t {
    pthread_mutex_t mutex;
    const VEXAllocator* allocator;  // null: allocated with malloc
} vex_mutex_t;

enum {
    VEX_MUTEX_ACQUIRED = 0,
    VEX_MUTEX_BUSY = 1,
    VEX_MUTEX_FAILED = 2,
};

// The time-out of mutex_lock_timed that waits without limit.
#define VEX_MUTEX_WAIT_FOREVER 0xFFFFFFFFu

// A null allocator allocates with malloc. Null on any failure.
vex_mutex_t* mutex_create(const VEXAllocator* allocator);
// Null is ignored.
void mutex_free(vex_mutex_t* mutex);
// 0 tries once; VEX_MUTEX_WAIT_FOREVER waits without limit; anything else waits that long.
int mutex_lock_timed(vex_mutex_t* mutex, unsigned milliseconds);
int mutex_trylock(vex_mutex_t* mutex);
int mutex_lock(vex_mutex_t* mutex);
// Tries every 2 ms until the absolute wall-clock deadline has passed.
int mutex_lock_polling(vex_mutex_t* mutex, const struct timespec* deadline);
// Null is ignored.
void mutex_unlock(vex_mutex_t* mutex);

#ifdef __cplusplus
}

#include <memory>

struct MutexDeleter {
    void operator()(vex_mutex_t* mutex) const { mutex_free(mutex); }
};

// Owns one engine mutex.
class MutexHolder {
public:
    MutexHolder() = default;
    explicit MutexHolder(vex_mutex_t* mutex) : mutex_(mutex) {}

    vex_mutex_t* get() const { return mutex_.get(); }
    void reset(vex_mutex_t* mutex = nullptr) { mutex_.reset(mutex); }

    bool TimedLock(unsigned milliseconds) { return mutex_lock_timed(get(), milliseconds) == VEX_MUTEX_ACQUIRED; }
    bool Lock() { return mutex_lock(get()) == VEX_MUTEX_ACQUIRED; }
    void Unlock() { mutex_unlock(get()); }

private:
    std::unique_ptr<vex_mutex_t, MutexDeleter> mutex_;
};

// Throws VEXErrorException(3) when the mutex cannot be made.
void CreateMutexOrThrow(MutexHolder& out, const VEXAllocator* allocator);

// Holds the holder's mutex for its scope; used by one thread. A mutex that cannot be taken throws
// VEXErrorException(16).
class ScopedMutexLock {
public:
    explicit ScopedMutexLock(MutexHolder& holder);
    ~ScopedMutexLock();
    ScopedMutexLock(const ScopedMutexLock&) = delete;
    ScopedMutexLock& operator=(const ScopedMutexLock&) = delete;

    // Takes the mutex again when not held; true when held afterwards.
    bool Lock();
    void Unlock();
    bool IsLocked() const { return held_; }

private:
    vex_mutex_t* mutex_;
    bool held_;
};

#endif
