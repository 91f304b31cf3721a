/*
 * Implements a lock, an event and an interruptible sleep for the threads of one process. Each
 * object owns one SyncBlock, and its flags, not the wake-ups, carry the meaning: RaiseFlag changes
 * a flag under the mutex and signals, and the waiting side checks the flags again after each
 * wake-up. Nothing here clears the interrupted flag, so an interrupted object stays interrupted
 * for good.
 */
#include "sys_api/sync.h"

#include <sys/time.h>

#include <cerrno>
#include <new>

#include "DIdavo/VexMemory.h"
#include "sys_api/engine.h"
#include "sys_api/log_line.h"

namespace lantrel::sys_api {

namespace {

// Builds the block in memory from the given allocator, with both flags false. A failed pthread
// initialisation is only logged, and the block is still returned.
SyncBlock* CreateSyncBlock(const VEXAllocator* allocator) {
    void* memory = VEXMalloc(allocator, sizeof(SyncBlock));
    if (memory == nullptr) {
        throw VEXErrorException(3);
    }
    auto* block = new (memory) SyncBlock{allocator, {}, {}, {false}, false};
    if (int error = pthread_cond_init(&block->condition, nullptr); error != 0) {
        LogFailure(allocator, "pthread_cond_init", error);
    }
    if (int error = pthread_mutex_init(&block->mutex, nullptr); error != 0) {
        LogFailure(allocator, "pthread_mutex_init", error);
    }
    return block;
}

// No thread may still wait on the condition or hold the mutex, since POSIX leaves destroying them
// in use undefined.
void DestroySyncBlock(SyncBlock* block) {
    const VEXAllocator* allocator = block->allocator;
    pthread_cond_destroy(&block->condition);
    pthread_mutex_destroy(&block->mutex);
    vex::Delete(allocator, block);
}

// Absolute deadline on the wall clock, which pthread_cond_timedwait uses by default.
timespec DeadlineAfter(uint32_t timeout_ms) {
    timeval now{};
    gettimeofday(&now, nullptr);
    // The fractions are added in nanoseconds and whole seconds carried over, because
    // pthread_cond_timedwait rejects a tv_nsec of 1000000000 or more. At 10 s 700000 us, a
    // time-out of 2500 ms gives 700000000 + 500000000 = 1200000000, so the deadline is 10 + 2 + 1
    // = 13 s and 200000000 ns.
    uint64_t nanoseconds =
        static_cast<uint64_t>(now.tv_usec) * 1000 + static_cast<uint64_t>(timeout_ms % 1000) * 1000000;
    timespec deadline{};
    deadline.tv_sec =
        now.tv_sec + static_cast<time_t>(timeout_ms / 1000) + static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return deadline;
}

bool LockBlock(SyncBlock* block, const VEXAllocator* log_allocator) {
    if (int error = pthread_mutex_lock(&block->mutex); error != 0) {
        LogFailure(log_allocator, "pthread_mutex_lock", error);
        return false;
    }
    return true;
}

void UnlockBlock(SyncBlock* block, const VEXAllocator* log_allocator) {
    if (int error = pthread_mutex_unlock(&block->mutex); error != 0) {
        LogFailure(log_allocator, "pthread_mutex_unlock", error);
    }
}

// Sets a flag under the mutex and wakes the one waiter.
int RaiseFlag(SyncBlock* block, const VEXAllocator* log_allocator, bool interrupt) {
    if (!LockBlock(block, log_allocator)) {
        return 1;
    }
    // Because the waiter checks the flags under the same mutex, the change can't slip in between
    // its check and its wait, where the signal would be lost.
    if (interrupt) {
        block->interrupted.store(true);
    } else {
        block->signalled = true;
    }
    int result = 0;
    if (int error = pthread_cond_signal(&block->condition); error != 0) {
        LogFailure(log_allocator, "pthread_cond_signal", error);
        result = 1;
    }
    UnlockBlock(block, log_allocator);
    return result;
}

// Wakes the waiters without changing a flag, so their loops should go back to waiting.
void Broadcast(SyncBlock* block) {
    pthread_mutex_lock(&block->mutex);
    pthread_cond_broadcast(&block->condition);
    pthread_mutex_unlock(&block->mutex);
}

}  // namespace

LockImpl::LockImpl(const VEXAllocator* allocator)
    : block_(CreateSyncBlock(allocator)), allocator_(allocator), log_allocator_(allocator) {}

LockImpl::~LockImpl() {
    DestroySyncBlock(block_);
}

// After 0 and 3 the caller holds the mutex and must call Unlock; after 1 and 2 it does not. 2
// means that the lock was interrupted before the attempt, 3 that the interruption was seen once
// the mutex had been taken.
int LockImpl::Lock() {
    if (block_->interrupted.load()) {
        LogLine(log_allocator_, kLogInfo) << "Lock has been interrupted.";
        return 2;
    }
    if (int error = pthread_mutex_lock(&block_->mutex); error != 0) {
        LogFailure(log_allocator_, "pthread_mutex_lock", error);
        return 1;
    }
    // The mutex stays held: the caller unlocks as after any successful Lock.
    return block_->interrupted.load() ? 3 : 0;
}

// Reports failure without touching the mutex, so no Unlock is due after it.
int LockImpl::TryLock() {
    return 1;
}

int LockImpl::Unlock() {
    if (int error = pthread_mutex_unlock(&block_->mutex); error != 0) {
        LogFailure(log_allocator_, "pthread_mutex_unlock", error);
        return 1;
    }
    return 0;
}

// Must be called by the thread that holds the lock, since it ends by unlocking. The flag is set
// first, so a thread that was blocked in Lock sees it when it gets the mutex and returns 3; its
// own Unlock then lets the next one through.
int LockImpl::Interrupt() {
    block_->interrupted.store(true);
    return Unlock();
}

EventImpl::EventImpl(const VEXAllocator* allocator)
    : block_(CreateSyncBlock(allocator)), allocator_(allocator), log_allocator_(allocator) {}

EventImpl::~EventImpl() {
    DestroySyncBlock(block_);
}

// Returns 0 when set, 1 on failure, 2 on time-out and 3 when interrupted. A Set made before the
// call is remembered and ends the wait at once, but several Sets before one Wait count as one.
// Interruption takes precedence over a signal.
int EventImpl::Wait(uint32_t timeout_ms) {
    if (!LockBlock(block_, log_allocator_)) {
        return 1;
    }
    int result;
    if (block_->interrupted.load()) {
        LogLine(log_allocator_, kLogDebug) << "Event has been interrupted.";
        result = 3;
    } else if (block_->signalled) {
        block_->signalled = false;
        result = 0;
    } else {
        timespec deadline = DeadlineAfter(timeout_ms);
        // A wake-up without Set or Interrupt is spurious: wait on until the deadline.
        for (;;) {
            // Releases the mutex while waiting, which lets Set and Interrupt in, and holds it
            // again on return. The deadline is absolute, so going round the loop does not lengthen
            // the wait.
            int error = pthread_cond_timedwait(&block_->condition, &block_->mutex, &deadline);
            if (block_->interrupted.load()) {
                block_->signalled = false;
                result = 3;
                break;
            }
            // Checked before the time-out, so a Set that arrives right at the deadline is reported
            // as 0 and not left over for the next Wait.
            if (block_->signalled) {
                block_->signalled = false;
                result = 0;
                break;
            }
            if (error == ETIMEDOUT) {
                result = 2;
                break;
            }
            if (error != 0) {
                LogFailure(log_allocator_, "CvWait", error);
                block_->signalled = false;
                result = 1;
                break;
            }
        }
    }
    UnlockBlock(block_, log_allocator_);
    return result;
}

int EventImpl::Interrupt() {
    return RaiseFlag(block_, log_allocator_, true);
}

// The flag stays raised until a Wait consumes it, even if nobody is waiting now.
int EventImpl::Set() {
    return RaiseFlag(block_, log_allocator_, false);
}

void EventImpl::BroadcastForTest() {
    Broadcast(block_);
}

SleepImpl::SleepImpl(const VEXAllocator* allocator)
    : block_(CreateSyncBlock(allocator)), allocator_(allocator), log_allocator_(allocator) {}

SleepImpl::~SleepImpl() {
    DestroySyncBlock(block_);
}

// A sleep that runs its full time returns 2, not 0; 3 means that it was cut short or that the
// object had been interrupted earlier.
int SleepImpl::Sleep(uint32_t timeout_ms) {
    if (!LockBlock(block_, log_allocator_)) {
        return 1;
    }
    int result;
    if (block_->interrupted.load()) {
        result = 3;
    } else {
        timespec deadline = DeadlineAfter(timeout_ms);
        for (;;) {
            int error = pthread_cond_timedwait(&block_->condition, &block_->mutex, &deadline);
            // Looking only at the flag and the deadline makes other wake-ups harmless: the loop
            // sleeps on for the remaining time.
            if (block_->interrupted.load()) {
                result = 3;
                break;
            }
            if (error == ETIMEDOUT) {
                result = 2;
                break;
            }
            if (error != 0) {
                LogFailure(log_allocator_, "pthread_cond_timedwait", error);
                result = 1;
                break;
            }
        }
    }
    UnlockBlock(block_, log_allocator_);
    return result;
}

int SleepImpl::Interrupt() {
    return RaiseFlag(block_, log_allocator_, true);
}

void SleepImpl::BroadcastForTest() {
    Broadcast(block_);
}

}  // namespace lantrel::sys_api
