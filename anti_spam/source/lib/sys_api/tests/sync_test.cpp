/*
 * Checks the event, sleep and lock objects for timeouts, signals from other threads, stray
 * wake-ups and interruption. Interruption is lasting: once set, later waits and locks are refused
 * and nothing here clears it. The return codes tell the cases apart, and for events and sleeps 2
 * is a timeout and 3 an interruption. Timed checks leave wide margins between the expected delay
 * and the full timeout, so a slow machine does not fail them easily.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sys_api/sync.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace lantrel::sys_api {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class SyncTest : public ::testing::Test {
protected:
    // Runs after the test body, when the objects made there are already destroyed, so a block
    // still live is a leak of that test.
    void TearDown() override { EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport(); }

    vextest::CountingAllocator allocator_;
};

// Broadcasts the condition variable every few milliseconds for as long as it lives.
template <typename Object>
class SpuriousWaker {
public:
    // Keeps a reference to the object in its thread, so the object must outlive the waker.
    explicit SpuriousWaker(Object& object)
        : thread_([this, &object] {
              while (!stop_.load()) {
                  object.BroadcastForTest();
                  std::this_thread::sleep_for(milliseconds(5));
              }
          }) {}
    ~SpuriousWaker() {
        stop_.store(true);
        thread_.join();
    }

private:
    // Declared before thread_, because members are initialized in that order and the thread reads
    // the flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(SyncTest, EventIsAutoReset) {
    EventImpl event(allocator_);
    EXPECT_EQ(event.Wait(0), 2);
    EXPECT_EQ(event.Set(), 0);
    EXPECT_EQ(event.Set(), 0);
    EXPECT_EQ(event.Wait(0), 0);
    EXPECT_EQ(event.Wait(0), 2) << "two Sets signal one Wait";
}

TEST_F(SyncTest, SetFromAnotherThreadEndsTheWait) {
    EventImpl event(allocator_);
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        event.Set();
    });
    auto start = Clock::now();
    EXPECT_EQ(event.Wait(1000), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    setter.join();
}

TEST_F(SyncTest, InterruptedEventAnswersThreeForEveryWait) {
    EventImpl event(allocator_);
    EXPECT_EQ(event.Interrupt(), 0);
    vextest::LogCapture log;
    EXPECT_EQ(event.Wait(1000), 3);
    // Setting an interrupted event succeeds but does not revive it: the next Wait still answers 3.
    // Each Wait logs one line, hence the two below.
    EXPECT_EQ(event.Set(), 0);
    EXPECT_EQ(event.Wait(1000), 3);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].text, "Event has been interrupted.");
    EXPECT_EQ(log.lines()[0].level, VEX_LOG_DEBUG);
}

TEST_F(SyncTest, InterruptWakesAWaitingEvent) {
    EventImpl event(allocator_);
    std::thread interrupter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        event.Interrupt();
    });
    EXPECT_EQ(event.Wait(1000), 3);
    interrupter.join();
}

TEST_F(SyncTest, SpuriousWakeUpsDoNotEndAWait) {
    EventImpl event(allocator_);
    SleepImpl sleep(allocator_);
    {
        // The scope joins the waker's thread before the next one starts and before the event goes
        // away.
        SpuriousWaker waker(event);
        auto start = Clock::now();
        // With a broadcast about every 5 ms, some 40 of them fall into the 200 ms. Each must send
        // the wait back to sleep for the remaining time, not end it or restart it.
        EXPECT_EQ(event.Wait(200), 2);
        EXPECT_GE(Clock::now() - start, milliseconds(200));
    }
    {
        SpuriousWaker waker(sleep);
        auto start = Clock::now();
        EXPECT_EQ(sleep.Sleep(100), 2);
        EXPECT_GE(Clock::now() - start, milliseconds(100));
    }
}

TEST_F(SyncTest, InterruptedSleeperReturnsAtOnce) {
    SleepImpl sleep(allocator_);
    EXPECT_EQ(sleep.Sleep(0), 2);
    // Interrupted before anyone sleeps, so the state has to be remembered for the next Sleep.
    EXPECT_EQ(sleep.Interrupt(), 0);
    auto start = Clock::now();
    EXPECT_EQ(sleep.Sleep(1000), 3);
    EXPECT_LT(Clock::now() - start, milliseconds(100));
}

TEST_F(SyncTest, InterruptWakesASleeper) {
    SleepImpl sleep(allocator_);
    std::thread interrupter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        sleep.Interrupt();
    });
    auto start = Clock::now();
    EXPECT_EQ(sleep.Sleep(1000), 3);
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    interrupter.join();
}

TEST_F(SyncTest, InterruptedLockRefusesLaterLocks) {
    LockImpl lock(allocator_);
    ASSERT_EQ(lock.Lock(), 0);
    // For this lock 1 means that it is already held, while the interprocess lock answers 2.
    EXPECT_EQ(lock.TryLock(), 1);
    ASSERT_EQ(lock.Unlock(), 0);
    ASSERT_EQ(lock.Lock(), 0);
    // Interrupted while held. The next Lock comes from the same thread and must return 2 instead
    // of blocking.
    ASSERT_EQ(lock.Interrupt(), 0);
    vextest::LogCapture log;
    EXPECT_EQ(lock.Lock(), 2);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "Lock has been interrupted.");
    EXPECT_EQ(log.lines()[0].level, VEX_LOG_INFO);
}

// The main thread holds the lock and does not call Unlock, so the join ends only if Interrupt lets
// the waiter through.
TEST_F(SyncTest, InterruptWhileAnotherThreadWaitsForTheLock) {
    LockImpl lock(allocator_);
    ASSERT_EQ(lock.Lock(), 0);
    std::atomic<int> waiter_result{-1};
    std::thread waiter([&] {
        int result = lock.Lock();
        waiter_result.store(result);
        // A result of 3 reports the interruption but still leaves the caller holding the mutex, so
        // it must be unlocked just as after 0. After 2 the caller holds nothing.
        if (result == 0 || result == 3) {
            lock.Unlock();
        }
    });
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(lock.Interrupt(), 0);
    waiter.join();
    // The waiter either took the mutex after the flag was set (3) or saw the flag first (2).
    EXPECT_TRUE(waiter_result.load() == 3 || waiter_result.load() == 2) << waiter_result.load();
    EXPECT_EQ(lock.Lock(), 2);
}

}  // namespace
}  // namespace lantrel::sys_api
