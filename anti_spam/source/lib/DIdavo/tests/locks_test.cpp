/*
 * Exercises the engine's mutex, reader-writer lock and thread wrappers with real threads.
 * Contention is set up by having another thread own the lock, and elapsed time is measured on the
 * steady clock to tell an immediate refusal from a real wait. A counting allocator shows that each
 * lock's memory is returned and can be told to refuse, which drives the out-of-memory paths.
 * Handshakes or joins order the threads wherever a result depends on it; the few sleeps only give
 * another thread time to block or finish.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/Mutex.h"
#include "DIdavo/RWLock.h"
#include "DIdavo/Thread.h"
#include "DIdavo/VEXError.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using vextest::CountingAllocator;

// Holds an engine mutex on another thread until released (POSIX mutexes are unlocked by their owner).
class HeldElsewhere {
public:
    // The constructor returns only after the thread has reported that it owns the mutex, so a test
    // may count on contention from the next statement on.
    explicit HeldElsewhere(vex_mutex_t* mutex) : thread_([this, mutex] {
        EXPECT_EQ(mutex_lock(mutex), VEX_MUTEX_ACQUIRED);
        {
            std::unique_lock lock(m_);
            locked_ = true;
            cv_.notify_all();
            // The predicate covers both a spurious wake-up and a release requested before the wait
            // began. While waiting, the private lock m_ is given up, so Release can set its flag.
            cv_.wait(lock, [this] { return release_; });
        }
        mutex_unlock(mutex);
    }) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return locked_; });
    }
    // May be called again after it has finished: the flag stays set and a joined thread is no
    // longer joinable. That lets a test release early and the destructor still call it. When it
    // returns, the engine mutex has been unlocked.
    void Release() {
        {
            std::lock_guard lock(m_);
            release_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ~HeldElsewhere() { Release(); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool locked_ = false;
    bool release_ = false;
    // Must stay the last member. Members are built in declaration order, and the thread starts
    // using the lock, the condition variable and the flags as soon as it exists.
    std::thread thread_;
};

TEST(Mutex, LockFormsOnAMutexHeldByAnotherThread) {
    CountingAllocator alloc;
    vex_mutex_t* mutex = mutex_create(alloc);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(alloc.live_blocks(), 1u);
    {
        // The inner scope makes sure the holding thread is joined before the mutex is freed
        // further down.
        HeldElsewhere holder(mutex);

        auto start = Clock::now();
        // A timeout of 0 means one attempt without waiting, like trylock. The 40 ms limit leaves
        // room for a busy machine while still exposing a real wait.
        EXPECT_EQ(mutex_lock_timed(mutex, 0), VEX_MUTEX_BUSY);
        EXPECT_EQ(mutex_trylock(mutex), VEX_MUTEX_BUSY);
        EXPECT_LT(Clock::now() - start, milliseconds(40));

        start = Clock::now();
        EXPECT_EQ(mutex_lock_timed(mutex, 50), VEX_MUTEX_BUSY);
        EXPECT_GE(Clock::now() - start, milliseconds(49));  // the wall clock may tick coarser than steady

        // The polling form takes an absolute time on the real-time clock, not a duration.
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 10 * 1000 * 1000;
        // Nanoseconds must stay below one second: 995,000,000 plus 10,000,000 gives 1,005,000,000,
        // which becomes one more second and 5,000,000.
        if (deadline.tv_nsec >= 1000000000) deadline.tv_sec += 1, deadline.tv_nsec -= 1000000000;
        start = Clock::now();
        EXPECT_EQ(mutex_lock_polling(mutex, &deadline), VEX_MUTEX_BUSY);
        EXPECT_GE(Clock::now() - start, milliseconds(9));

        // The unlimited form waits for the holder.
        std::thread release([&] {
            std::this_thread::sleep_for(milliseconds(20));
            holder.Release();
        });
        EXPECT_EQ(mutex_lock_timed(mutex, VEX_MUTEX_WAIT_FOREVER), VEX_MUTEX_ACQUIRED);
        // The helper thread uses holder by reference, so it must be finished before holder goes
        // out of scope.
        release.join();
        mutex_unlock(mutex);
    }
    EXPECT_EQ(mutex_lock_timed(mutex, 100), VEX_MUTEX_ACQUIRED);
    mutex_unlock(mutex);
    // A deadline long gone still gets a free mutex, so the lock is tried before the time is looked
    // at.
    struct timespec past = {0, 0};
    EXPECT_EQ(mutex_lock_polling(mutex, &past), VEX_MUTEX_ACQUIRED);
    mutex_unlock(mutex);
    mutex_free(mutex);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(Mutex, NullAndRefusedMutexes) {
    struct timespec past = {0, 0};
    // A null mutex gives FAILED, not BUSY, in every lock form, so a caller can tell a missing
    // mutex from a contended one. Waiting forever on null must return as well.
    EXPECT_EQ(mutex_lock_timed(nullptr, 0), VEX_MUTEX_FAILED);
    EXPECT_EQ(mutex_lock_timed(nullptr, 50), VEX_MUTEX_FAILED);
    EXPECT_EQ(mutex_lock_timed(nullptr, VEX_MUTEX_WAIT_FOREVER), VEX_MUTEX_FAILED);
    EXPECT_EQ(mutex_lock(nullptr), VEX_MUTEX_FAILED);
    EXPECT_EQ(mutex_trylock(nullptr), VEX_MUTEX_FAILED);
    EXPECT_EQ(mutex_lock_polling(nullptr, &past), VEX_MUTEX_FAILED);
    mutex_unlock(nullptr);
    mutex_free(nullptr);

    // Without an allocator the C heap is used, and freed the same way.
    vex_mutex_t* heap = mutex_create(nullptr);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->allocator, nullptr);
    mutex_free(heap);

    CountingAllocator alloc;
    alloc.FailAll();
    EXPECT_EQ(mutex_create(alloc), nullptr);
    MutexHolder holder;
    try {
        // On failure the helper throws, and the holder passed in stays empty.
        CreateMutexOrThrow(holder, alloc);
        ADD_FAILURE() << "no exception";
    } catch (const VEXErrorException& e) {
        EXPECT_EQ(e.code, VEX_ERROR_NO_MEMORY);
    }
    EXPECT_EQ(holder.get(), nullptr);
}

TEST(Mutex, HolderAndScopedLock) {
    CountingAllocator alloc;
    {
        MutexHolder holder;
        CreateMutexOrThrow(holder, alloc);
        {
            ScopedMutexLock lock(holder);
            EXPECT_TRUE(lock.IsLocked());
            EXPECT_EQ(mutex_trylock(holder.get()), VEX_MUTEX_BUSY);  // not recursive
            // The guard remembers whether it owns the mutex. After this early unlock the mutex can
            // be taken through the holder, and it must be released there before the guard locks
            // again, or this thread would wait for itself.
            lock.Unlock();
            EXPECT_FALSE(lock.IsLocked());
            EXPECT_TRUE(holder.TimedLock(0));
            holder.Unlock();
            EXPECT_TRUE(lock.Lock());
            // The guard answers from its own record. Passing the second request on to a mutex that
            // is not recursive would block forever.
            EXPECT_TRUE(lock.Lock());  // already held: nothing to do
        }
        // The guard let go on the way out.
        EXPECT_TRUE(holder.Lock());
        holder.Unlock();

        // A holder without a mutex reports failure from Lock, but the guard's constructor has no
        // result to return and throws instead.
        MutexHolder empty;
        EXPECT_FALSE(empty.Lock());
        try {
            ScopedMutexLock lock(empty);
            ADD_FAILURE() << "no exception";
        } catch (const VEXErrorException& e) {
            EXPECT_EQ(e.code, VEX_ERROR_INTERNAL);
        }
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(RWLock, ReadersShareWritersExclude) {
    CountingAllocator alloc;
    {
        RWLock lock(alloc);
        EXPECT_EQ(alloc.live_blocks(), 1u);
        ASSERT_EQ(lock.ReadLock(), 0);
        // The first read lock is still held here. If readers excluded each other, this thread
        // would never finish and the join would hang.
        std::thread second_reader([&] {
            EXPECT_EQ(lock.ReadLock(), 0);
            EXPECT_EQ(lock.UnlockChecked(), 0);
        });
        second_reader.join();

        std::atomic<bool> written{false};
        std::thread writer([&] {
            EXPECT_EQ(lock.WriteLock(), 0);
            written = true;
            lock.Unlock();
        });
        // The pause gives the writer time to arrive and block. If it is slow to start, the check
        // below still passes, so timing cannot cause a false failure.
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_FALSE(written.load());
        lock.Unlock();
        writer.join();
        EXPECT_TRUE(written.load());
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);

    alloc.FailAll();
    try {
        RWLock refused(alloc);
        ADD_FAILURE() << "no exception";
    } catch (const VEXErrorException& e) {
        EXPECT_EQ(e.code, VEX_ERROR_NO_MEMORY);
    }
}

// Has the signature of a POSIX thread routine; the argument must point to a live atomic counter.
void* Count(void* argument) {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return nullptr;
}

TEST(Thread, RunsJoinsAndReportsTheJoinStatus) {
    std::atomic<int> runs{0};
    // The same steps run with a stack size of 0 and with 256 * 1024 = 262144 bytes, which accounts
    // for the two runs counted below.
    for (uint32_t stack : {0u, 256u * 1024u}) {
        mt::thread_impl thread(stack);
        ASSERT_TRUE(thread.thread_create(Count, &runs));
        EXPECT_EQ(thread.join(), 0);
        EXPECT_EQ(thread.join(), ESRCH);  // nothing left to join
    }
    EXPECT_EQ(runs.load(), 2);

    // A stack size the system refuses is logged and the default used.
    vextest::LogCapture capture(VEX_LOG_ERROR);
    {
        // One byte is below the system's minimum stack size, so setting the attribute fails, yet
        // the thread must still be created and run.
        mt::thread_impl thread(1);
        ASSERT_TRUE(thread.thread_create(Count, &runs));
        EXPECT_EQ(thread.join(), 0);
    }
    EXPECT_TRUE(capture.Contains("thread_impl::thread_create: failed pthread_attr_setstacksize(1), return code = "));
    EXPECT_EQ(runs.load(), 3);
}

TEST(Thread, DestroyingWithoutJoinDetaches) {
    std::atomic<int> runs{0};
    {
        mt::thread_impl thread;
        ASSERT_TRUE(thread.thread_create(Count, &runs));
    }
    // A detached thread cannot be joined, so the counter is polled, for up to 100 sleeps of one
    // millisecond. The counter lives on this stack and the thread holds a pointer to it, so the
    // test should not return before the increment.
    for (int i = 0; i < 100 && runs.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
