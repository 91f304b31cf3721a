#pragma once

// What waiters of a query in progress sleep on. Every recorded outcome advances a change counter
// and wakes all waiters; a waiter names the counter value it read before it looked at the table,
// so an outcome recorded between that look and its sleep is never slept through, and no waiter's
// wake-up can consume another's.

#include <pthread.h>

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"

namespace netweave::dns {

class ChangeEvent : oxa::NonCopyable {
public:
    ChangeEvent();
    ~ChangeEvent();

    // Makes the condition variable: 0, or the error number's code.
    oxa::result_t Initialize();

    uint64_t Generation();
    void Signal();
    // Returns the counter once it differs from `seen` or `milliseconds` have passed; a failed wait
    // ends it as a time-out does.
    uint64_t WaitForChange(uint64_t seen, uint64_t milliseconds);

private:
    pthread_mutex_t mutex_;
    pthread_cond_t condition_;
    bool initialized_ = false;
    uint64_t generation_ = 0;
};

}  // namespace netweave::dns
