#include "oxa/system/sync/lock_traits.h"
#include "oxa/system/sync/manual_reset_event.h"
#include "oxa/system/sync/rw_lock.h"

#include <gtest/gtest.h>

#include "oxa/rtl/exceptions.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(LockTraitsTest, MapsLockErrors) {
    struct Case {
        int error;
        uint32_t code;
    };
    const Case cases[] = {
        {0, 0},           {EBUSY, 1},           {ETIMEDOUT, 1},      {EPERM, 0x80000045},
        {EINVAL, 0x80000046}, {EAGAIN, 0x8000006c}, {EDEADLK, 0x80010100}, {EOWNERDEAD, 0x80010100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(oxa::LockErrorToResult(c.error)), c.code) << "errno " << c.error;
    }
    EXPECT_NO_THROW(oxa::CheckLockError(EBUSY, __FILE__, __LINE__));
    try {
        oxa::CheckLockError(EINVAL, "lock.cpp", 58);
        ADD_FAILURE() << "no exception";
    } catch (const oxa::CheckResultFailedException& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.code), 0x80000046u);
        EXPECT_STREQ(e.file, "lock.cpp");
        EXPECT_EQ(e.line, 58);
    }
}

TEST(RwLockTest, NewReaderWaitsBehindAWaitingWriter) {
    oxa::RwLock lock;
    std::mutex order_mutex;
    std::string order;
    auto note = [&](char c) {
        std::lock_guard<std::mutex> guard(order_mutex);
        order.push_back(c);
    };

    lock.LockShared();
    std::atomic<bool> writer_started{false};
    std::thread writer([&] {
        writer_started = true;
        lock.LockExclusive();
        note('W');
        std::this_thread::sleep_for(20ms);
        lock.Unlock();
    });
    while (!writer_started) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // the writer is now blocked behind the first reader

    std::thread reader([&] {
        lock.LockShared();
        note('R');
        lock.Unlock();
    });
    std::this_thread::sleep_for(50ms);  // a reader-preferring lock would have let it in by now
    note('1');
    lock.Unlock();
    writer.join();
    reader.join();
    EXPECT_EQ(order, "1WR");
}

TEST(RwLockTest, WritersExcludeEveryone) {
    oxa::RwLock lock;
    std::atomic<int> inside{0};
    std::atomic<bool> writer_overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t % 4 == 0) {
                    std::unique_lock<oxa::RwLock> guard(lock);
                    if (inside.fetch_add(1) != 0) writer_overlap = true;
                    inside.fetch_sub(1);
                } else {
                    std::shared_lock<oxa::RwLock> guard(lock);
                    inside.fetch_add(1);
                    inside.fetch_sub(1);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(writer_overlap);
}

TEST(RwLockTest, CloseDestroysOnce) {
    oxa::RwLock lock;
    EXPECT_TRUE(lock.IsInitialized());
    EXPECT_EQ(lock.Close(), 0);
    EXPECT_FALSE(lock.IsInitialized());
    EXPECT_EQ(lock.Close(), 0);
}

TEST(ManualResetEventTest, SetWakesEveryWaiter) {
    oxa::ManualResetEvent event;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    std::vector<oxa::result_t> results(4, -1);
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            results[i] = i % 2 ? event.Wait() : event.TimedWait(10000);
            ++woken;
        });
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woken, 0);
    event.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(results, std::vector<oxa::result_t>(4, 0));
    // It stays signalled until reset.
    EXPECT_EQ(event.Wait(), 0);
    EXPECT_EQ(event.TimedWait(0), 0);
}

TEST(ManualResetEventTest, TimedWaitRunsOutWhenUnsignalled) {
    oxa::ManualResetEvent event(true);
    event.Reset();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.TimedWait(10), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    EXPECT_EQ(event.TimedWait(0), 1);
}

}  // namespace
