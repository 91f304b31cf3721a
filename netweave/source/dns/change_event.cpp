/*
 * Builds a wake-up signal from a mutex, a condition variable and a counter that moves with each
 * signal. A waiter reads the counter, looks at its own data, then hands the value it read to the
 * wait, which sleeps while the counter still equals it. Initialize has to succeed before a signal
 * or a wait, because the condition variable does not exist until then.
 */
#include "change_event.h"

#include <ctime>

namespace netweave::dns {

ChangeEvent::ChangeEvent() { pthread_mutex_init(&mutex_, nullptr); }

ChangeEvent::~ChangeEvent() {
    // Destroying a condition variable that was never made is undefined, so a failed Initialize
    // leaves just the mutex to destroy.
    if (initialized_) pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
}

oxa::result_t ChangeEvent::Initialize() {
    pthread_condattr_t attributes;
    int error = pthread_condattr_init(&attributes);
    if (error == 0) {
        // Waits measure their remaining time on a clock that system-time changes do not move.
        error = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        if (error == 0) error = pthread_cond_init(&condition_, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    if (error != 0) return oxa::ErrnoToPlatformResult(error);
    initialized_ = true;
    return oxa::result::NoError;
}

uint64_t ChangeEvent::Generation() {
    pthread_mutex_lock(&mutex_);
    const uint64_t now = generation_;
    pthread_mutex_unlock(&mutex_);
    return now;
}

void ChangeEvent::Signal() {
    pthread_mutex_lock(&mutex_);
    ++generation_;
    pthread_cond_broadcast(&condition_);
    pthread_mutex_unlock(&mutex_);
}

uint64_t ChangeEvent::WaitForChange(uint64_t seen, uint64_t milliseconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    // 1500 ms from 10.7 s gives 11 s and 1200000000 ns, which the carry below turns into 12.2 s; a
    // timed wait rejects a nanosecond field of a whole second.
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&mutex_);
    // The loop absorbs spurious wake-ups, and as the deadline is absolute, sleeping again does not
    // lengthen the wait.
    while (generation_ == seen) {
        if (pthread_cond_timedwait(&condition_, &mutex_, &deadline) != 0) break;
    }
    const uint64_t now = generation_;
    pthread_mutex_unlock(&mutex_);
    return now;
}

}  // namespace netweave::dns
