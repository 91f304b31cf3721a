/*
 * Builds an event and a result latch on POSIX mutexes and condition variables. The event keeps a
 * flag under its condition mutex, and the waiters that a Set wakes test the flag again before they
 * go on. The latch keeps its status and count under a second mutex and sets the event on a failure
 * or on the last success. Its waiters look for a stored result first, then wait on the event with
 * that second mutex released.
 */
#include "oem/helpers/qv_sdk/sync_event.h"

#include <cerrno>
#include <ctime>

#include "oxa/system/datetime.h"
#include "system_error.h"

namespace qv_sdk {
namespace {

using detail::CheckErrno;

void InitRecursive(pthread_mutex_t& mutex) {
    pthread_mutexattr_t attributes;
    CheckErrno(pthread_mutexattr_init(&attributes), __FILE__, __LINE__);
    int error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (error == 0) error = pthread_mutex_init(&mutex, &attributes);
    // Destroyed before the check, because the check may throw and would leave the attributes
    // behind.
    pthread_mutexattr_destroy(&attributes);
    CheckErrno(error, __FILE__, __LINE__);
}

// Gives an absolute time on the realtime clock, the one a condition variable with default
// attributes measures against. For 1500 ms from 10.7 s the sum is 11 s and 1200000000 ns, carried
// to 12.2 s, since pthread_cond_timedwait refuses a nanosecond part of a whole second.
timespec RealTimeAfter(uint32_t milliseconds) {
    timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += milliseconds / 1000;
    at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (at.tv_nsec >= 1000000000) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000;
    }
    return at;
}

class Locked {
public:
    explicit Locked(pthread_mutex_t& mutex) : mutex_(mutex) { CheckErrno(pthread_mutex_lock(&mutex_), __FILE__, __LINE__); }
    ~Locked() { pthread_mutex_unlock(&mutex_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_mutex_t& mutex_;
};

class ConditionLocked {
public:
    explicit ConditionLocked(ConditionMutex& condition) : condition_(condition) { condition_.Lock(); }
    ~ConditionLocked() { condition_.Unlock(); }
    ConditionLocked(const ConditionLocked&) = delete;
    ConditionLocked& operator=(const ConditionLocked&) = delete;

private:
    ConditionMutex& condition_;
};

}  // namespace

ConditionMutex::ConditionMutex() {
    InitRecursive(mutex_);
    const int error = pthread_cond_init(&condition_, nullptr);
    if (error != 0) {
        // The destructor does not run when the constructor throws, so the mutex is destroyed here
        // first.
        pthread_mutex_destroy(&mutex_);
        CheckErrno(error, __FILE__, __LINE__);
    }
    condition_created_ = true;
}

ConditionMutex::~ConditionMutex() {
    if (condition_created_) pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
}

void ConditionMutex::Lock() { CheckErrno(pthread_mutex_lock(&mutex_), __FILE__, __LINE__); }

void ConditionMutex::Unlock() { pthread_mutex_unlock(&mutex_); }

void ConditionMutex::Broadcast() { CheckErrno(pthread_cond_broadcast(&condition_), __FILE__, __LINE__); }

// The caller holds the mutex exactly once: the wait gives up one level of a recursive mutex, and a
// second level would keep the setter out.
void ConditionMutex::Wait() { CheckErrno(pthread_cond_wait(&condition_, &mutex_), __FILE__, __LINE__); }

bool ConditionMutex::WaitUntil(const timespec& deadline) {
    const int error = pthread_cond_timedwait(&condition_, &mutex_, &deadline);
    if (error == ETIMEDOUT || error == EINTR) return false;
    CheckErrno(error, __FILE__, __LINE__);
    return true;
}

SyncEvent::SyncEvent(bool auto_reset) : auto_reset_(auto_reset) {}

void SyncEvent::Set() {
    ConditionLocked locked(condition_);
    signalled_ = true;
    condition_.Broadcast();
}

void SyncEvent::Wait() {
    ConditionLocked locked(condition_);
    while (!signalled_) condition_.Wait();
    // The broadcast wakes all waiters, but the first to get the mutex clears the flag and the
    // others wait again.
    if (auto_reset_) signalled_ = false;
}

bool SyncEvent::WaitFor(uint32_t milliseconds) {
    ConditionLocked locked(condition_);
    while (!signalled_) {
        // A wake-up without the flag starts the wait over from now.
        if (!condition_.WaitUntil(RealTimeAfter(milliseconds))) return false;
    }
    if (auto_reset_) signalled_ = false;
    return true;
}

ResultLatch::ResultLatch(int32_t count) : pending_(count) { InitRecursive(state_); }

ResultLatch::~ResultLatch() { pthread_mutex_destroy(&state_); }

void ResultLatch::Complete(uint64_t result) {
    Locked locked(state_);
    // The status is in the low 32 bits and two detail bytes lie above it: 0x0000010500000002 gives
    // status 2 and details 5 and 1.
    const auto status = static_cast<int32_t>(result & 0xFFFFFFFFu);
    // A failure ends the wait at once and leaves the count alone; a success only counts down.
    if (status != 0) {
        status_ = status;
        detail_[0] = static_cast<uint8_t>(result >> 32);
        detail_[1] = static_cast<uint8_t>(result >> 40);
        done_.Set();
    } else if (--pending_ == 0) {
        done_.Set();
    }
}

uint64_t ResultLatch::Wait() {
    {
        Locked locked(state_);
        if (HasResult()) return Stored();
    }
    done_.Wait();
    Locked locked(state_);
    return Stored();
}

uint64_t ResultLatch::WaitUntil(int64_t deadline) {
    {
        Locked locked(state_);
        // Looked for before the deadline is compared, so a stored result is returned even when the
        // deadline has passed.
        if (HasResult()) return Stored();
    }
    const int64_t now = oxa::datetime::Now();
    if (deadline <= now) return MakeResult(kTimedOut);
    // Rounded up, so the wait never ends before the deadline.
    const int64_t milliseconds = (deadline - now + 9999) / 10000;
    const uint32_t wait = milliseconds > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(milliseconds);
    if (!done_.WaitFor(wait)) return MakeResult(kTimedOut);
    Locked locked(state_);
    return Stored();
}

}  // namespace qv_sdk
