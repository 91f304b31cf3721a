#pragma once

// The events the SDK's threads wait on, and the latch by which a scan waits for its parts.
// A failing system call throws oxa::CheckResultFailedException with the code of its error number.

#include <pthread.h>

#include <cstdint>

#include "oxa/rtl/object.h"

namespace qv_sdk {

// A recursive mutex with one condition variable: the core of an event and of a thread's state.
class ConditionMutex : oxa::NonCopyable {
public:
    ConditionMutex();
    ~ConditionMutex();

    void Lock();
    void Unlock();
    void Broadcast();
    void Wait();
    // Whether the condition was signalled before the absolute real-time deadline; an interrupted
    // wait counts as timed out.
    bool WaitUntil(const timespec& deadline);

private:
    pthread_mutex_t mutex_;
    pthread_cond_t condition_;
    bool condition_created_ = false;
};

class SyncEvent : oxa::NonCopyable {
public:
    // Every event of the SDK is manual-reset and starts unsignalled.
    explicit SyncEvent(bool auto_reset = false);

    void Set();
    void Wait();
    // True when signalled, false when the milliseconds passed on the real-time clock.
    bool WaitFor(uint32_t milliseconds);

private:
    ConditionMutex condition_;
    bool auto_reset_;
    bool signalled_ = false;
};

// A scan's parts report here; the waiter gets the first failure at once, or 0 when every part
// reported nothing. A result travels as one 64-bit value: the status in the low 32 bits, then
// two detail bytes.
class ResultLatch : oxa::NonCopyable {
public:
    static constexpr int32_t kTimedOut = 3;

    explicit ResultLatch(int32_t count);
    ~ResultLatch();

    static constexpr uint64_t MakeResult(int32_t status, uint8_t first = 0, uint8_t second = 0) {
        return static_cast<uint32_t>(status) | (uint64_t{first} << 32) | (uint64_t{second} << 40);
    }

    void Complete(uint64_t result);
    uint64_t Wait();
    // `deadline` in the framework clock's 100-ns ticks (oxa::datetime::Now).
    uint64_t WaitUntil(int64_t deadline);

private:
    bool HasResult() const { return status_ != 0; }
    uint64_t Stored() const { return MakeResult(status_, detail_[0], detail_[1]); }

    pthread_mutex_t state_;
    SyncEvent done_;
    int32_t pending_;
    int32_t status_ = 0;
    uint8_t detail_[2] = {0, 0};
};

}  // namespace qv_sdk
