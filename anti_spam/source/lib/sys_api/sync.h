#pragma once

#include <pthread.h>

#include <atomic>

#include "sys_api/sys_api.h"

struct VEXAllocator;

namespace lantrel::sys_api {

// One mutex and condition variable that another thread can interrupt.
struct SyncBlock {
    const VEXAllocator* allocator;
    pthread_cond_t condition;
    pthread_mutex_t mutex;
    // Atomic because LockImpl::Lock reads it before it takes the mutex.
    std::atomic<bool> interrupted;
    bool signalled;
};

class LockImpl : public ILock {
public:
    explicit LockImpl(const VEXAllocator* allocator);
    ~LockImpl() override;

    int Lock() override;
    int TryLock() override;
    int Unlock() override;
    int Interrupt() override;

private:
    SyncBlock* block_;
    const VEXAllocator* allocator_;
    const VEXAllocator* log_allocator_;
};

// An auto-reset event for one waiter.
class EventImpl : public IEvent {
public:
    explicit EventImpl(const VEXAllocator* allocator);
    ~EventImpl() override;

    int Wait(uint32_t timeout_ms) override;
    int Interrupt() override;
    int Set() override;

    // Wakes the waiter without a signal, as POSIX allows the system to do at any time.
    void BroadcastForTest();

private:
    SyncBlock* block_;
    const VEXAllocator* allocator_;
    const VEXAllocator* log_allocator_;
};

class SleepImpl : public ISleep {
public:
    explicit SleepImpl(const VEXAllocator* allocator);
    ~SleepImpl() override;

    int Sleep(uint32_t timeout_ms) override;
    int Interrupt() override;

    void BroadcastForTest();

private:
    SyncBlock* block_;
    const VEXAllocator* allocator_;
    const VEXAllocator* log_allocator_;
};

}  // namespace lantrel::sys_api
