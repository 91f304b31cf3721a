#pragma once

// An event that stays signalled until reset. Waits loop on the signalled flag, so a spurious
// wake-up never ends one; timed waits run against the monotonic clock.

#include <pthread.h>

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"

namespace oxa {

class ManualResetEvent : NonCopyable {
public:
    explicit ManualResetEvent(bool signalled = false);
    ~ManualResetEvent();

    // Signals the event and wakes every waiter.
    void Set();
    void Reset();

    // 0 once signalled, or the failure code of a wait error (see lock_traits.h).
    result_t Wait();
    // 0 when signalled, 1 when the time ran out or the wait was interrupted, else a failure code.
    result_t TimedWait(uint32_t milliseconds);

private:
    pthread_mutex_t mutex_;
    pthread_cond_t condition_;
    bool signalled_;
};

}  // namespace oxa
