/*
 * Wraps pthread mutexes in allocated handles and reduces their return codes to acquired, busy or
 * failed. The C functions report through these codes, while CreateMutexOrThrow and the
 * ScopedMutexLock constructor turn failure into an exception. A handle remembers its allocator, so
 * that mutex_free releases it the way it was obtained. A null handle makes the lock calls fail and
 * is ignored by free and unlock.
 */
#include "DIdavo/Mutex.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/time.h>

#include "DIdavo/VEXError.h"

namespace {

// The busy_code is the one error that means another holder: EBUSY for a try, ETIMEDOUT for a timed
// wait.
int BusyOrFailed(int rc, int busy_code) {
    if (rc == 0) return VEX_MUTEX_ACQUIRED;
    return rc == busy_code ? VEX_MUTEX_BUSY : VEX_MUTEX_FAILED;
}

}  // namespace

extern "C" {

vex_mutex_t* mutex_create(const VEXAllocator* allocator) {
    void* memory = allocator != nullptr ? VEXMalloc(allocator, sizeof(vex_mutex_t)) : malloc(sizeof(vex_mutex_t));
    if (memory == nullptr) return nullptr;
    auto* mutex = static_cast<vex_mutex_t*>(memory);
    mutex->allocator = allocator;
    if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
        if (allocator != nullptr) VEXFree(allocator, memory);
        else free(memory);
        return nullptr;
    }
    return mutex;
}

void mutex_free(vex_mutex_t* mutex) {
    if (mutex == nullptr) return;
    // Nobody may hold or wait for the mutex at this point, since destroying a locked one is
    // undefined.
    pthread_mutex_destroy(&mutex->mutex);
    if (mutex->allocator != nullptr) VEXFree(mutex->allocator, mutex);
    else free(mutex);
}

int mutex_lock(vex_mutex_t* mutex) {
    if (mutex == nullptr) return VEX_MUTEX_FAILED;
    return BusyOrFailed(pthread_mutex_lock(&mutex->mutex), EBUSY);
}

int mutex_trylock(vex_mutex_t* mutex) {
    if (mutex == nullptr) return VEX_MUTEX_FAILED;
    return BusyOrFailed(pthread_mutex_trylock(&mutex->mutex), EBUSY);
}

int mutex_lock_timed(vex_mutex_t* mutex, unsigned milliseconds) {
    if (mutex == nullptr) return VEX_MUTEX_FAILED;
    if (milliseconds == VEX_MUTEX_WAIT_FOREVER) return mutex_lock(mutex);
    if (milliseconds == 0) return mutex_trylock(mutex);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // tv_nsec must stay below one billion or the timed lock rejects the deadline, so the excess is
    // carried into seconds. With 900000 microseconds on the clock and a wait of 1300 ms, this is
    // 1200000000, giving 2 more seconds and 200000000 ns.
    long long nanoseconds = static_cast<long long>(now.tv_usec) * 1000 + static_cast<long long>(milliseconds % 1000) * 1000000;
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + milliseconds / 1000 + nanoseconds / 1000000000;
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return BusyOrFailed(pthread_mutex_timedlock(&mutex->mutex, &deadline), ETIMEDOUT);
}

// The deadline is an absolute CLOCK_REALTIME time, not a duration. The lock is tried before the
// clock is read, so a free mutex is taken even when the deadline has passed.
int mutex_lock_polling(vex_mutex_t* mutex, const struct timespec* deadline) {
    if (mutex == nullptr || deadline == nullptr) return VEX_MUTEX_FAILED;
    for (;;) {
        int rc = pthread_mutex_trylock(&mutex->mutex);
        if (rc == 0) return VEX_MUTEX_ACQUIRED;
        if (rc == EINVAL) return VEX_MUTEX_FAILED;
        if (rc == EBUSY) {
            struct timespec pause = {0, 2 * 1000 * 1000};
            // nanosleep writes the remaining time back into pause, so a signal only resumes the
            // same 2 ms wait.
            while (nanosleep(&pause, &pause) != 0)
                if (errno != EINTR) return VEX_MUTEX_FAILED;
        }
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
            return VEX_MUTEX_BUSY;
    }
}

void mutex_unlock(vex_mutex_t* mutex) {
    if (mutex != nullptr) pthread_mutex_unlock(&mutex->mutex);
}

}  // extern "C"

void CreateMutexOrThrow(MutexHolder& out, const VEXAllocator* allocator) {
    vex_mutex_t* mutex = mutex_create(allocator);
    if (mutex == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    out.reset(mutex);
}

ScopedMutexLock::ScopedMutexLock(MutexHolder& holder) : mutex_(holder.get()), held_(false) {
    if (mutex_lock(mutex_) != VEX_MUTEX_ACQUIRED) throw VEXErrorException(VEX_ERROR_INTERNAL);
    held_ = true;
}

ScopedMutexLock::~ScopedMutexLock() {
    if (held_) mutex_unlock(mutex_);
}

bool ScopedMutexLock::Lock() {
    // Locking again while held would deadlock on a default mutex, so that case just reports true.
    if (!held_) held_ = mutex_lock(mutex_) == VEX_MUTEX_ACQUIRED;
    return held_;
}

void ScopedMutexLock::Unlock() {
    if (!held_) return;
    mutex_unlock(mutex_);
    // Clearing the flag keeps the destructor from unlocking a second time.
    held_ = false;
}
