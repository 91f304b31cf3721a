/*
 * Implements an event that stays signalled until it is reset, from a flag, a mutex and a condition
 * variable. Waiters test the flag under the mutex, so a Set made before the wait is seen at once
 * and a spurious wake-up goes back to sleep.
 */
#include "oxa/system/sync/manual_reset_event.h"

#include <cerrno>
#include <ctime>

#include "oxa/system/sync/lock_traits.h"

namespace oxa {
namespace {

class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t& mutex) : mutex_(mutex) {
        CheckLockError(pthread_mutex_lock(&mutex_), __FILE__, __LINE__);
    }
    ~MutexGuard() { pthread_mutex_unlock(&mutex_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    pthread_mutex_t& mutex_;
};

}  // namespace

ManualResetEvent::ManualResetEvent(bool signalled) : signalled_(signalled) {
    CheckLockError(pthread_mutex_init(&mutex_, nullptr), __FILE__, __LINE__);
    pthread_condattr_t attributes;
    int error = pthread_condattr_init(&attributes);
    if (error == 0) {
        // TimedWait computes its deadline from the monotonic clock, so the condition must use the
        // same one; a change of the wall clock then cannot stretch or cut a wait.
        error = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        if (error == 0) error = pthread_cond_init(&condition_, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    if (error != 0) {
        // A constructor that throws gets no destructor call, so the mutex is destroyed here first.
        pthread_mutex_destroy(&mutex_);
        CheckLockError(error, __FILE__, __LINE__);
    }
}

ManualResetEvent::~ManualResetEvent() {
    pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
}

void ManualResetEvent::Set() {
    MutexGuard guard(mutex_);
    signalled_ = true;
    pthread_cond_broadcast(&condition_);
}

void ManualResetEvent::Reset() {
    MutexGuard guard(mutex_);
    signalled_ = false;
}

result_t ManualResetEvent::Wait() {
    MutexGuard guard(mutex_);
    while (!signalled_) {
        const result_t code = LockErrorToResult(pthread_cond_wait(&condition_, &mutex_));
        if (Failed(code)) return code;
    }
    return result::NoError;
}

result_t ManualResetEvent::TimedWait(uint32_t milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    // Carries into the seconds, since tv_nsec must stay below 1000000000: 1500 ms after 10.7 s
    // gives 11 s and 1200000000 ns, which becomes 12.2 s.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    MutexGuard guard(mutex_);
    while (!signalled_) {
        const int error = pthread_cond_timedwait(&condition_, &mutex_, &deadline);
        if (error == 0) continue;
        if (error == EINTR) return result::False;
        const result_t code = LockErrorToResult(error);
        if (Failed(code)) return code;
        // Set may have run just as the deadline passed, so the flag decides the result.
        return signalled_ ? result::NoError : result::False;
    }
    return result::NoError;
}

}  // namespace oxa
