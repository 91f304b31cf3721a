#include "oxa/system/sync/lock_traits.h"
#include "oxa/system/sync/manual_reset_event.h"
#include "oxa/system/sync/rw_lock.h"

#include <gtest/gtest.h>

#include "oxa/rtl/exceptions.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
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

// Whether a thread of this process sleeps in the kernel (state S), as one blocked on a lock does.
bool IsSleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end_of_name = text.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < text.size() && text[end_of_name + 2] == 'S';
}

// Waits (up to a second) until the thread sleeps or `done` holds.
template <typename Done>
void WaitUntilSleepingOr(const std::atomic<pid_t>& tid, Done done) {
    const auto give_up = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < give_up && !done()) {
        const pid_t id = tid.load();
        if (id != 0 && IsSleeping(id)) return;
        std::this_thread::sleep_for(1ms);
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
    auto noted = [&](char c) {
        std::lock_guard<std::mutex> guard(order_mutex);
        return order.find(c) != std::string::npos;
    };

    lock.LockShared();
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
        lock.LockExclusive();
        note('W');
        lock.Unlock();
    });
    WaitUntilSleepingOr(writer_tid, [&] { return noted('W'); });

    std::atomic<pid_t> reader_tid{0};
    std::thread reader([&] {
        reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
        lock.LockShared();
        note('R');
        lock.Unlock();
    });
    // A reader-preferring lock lets the reader in at once; this one must park it behind the writer.
    WaitUntilSleepingOr(reader_tid, [&] { return noted('R'); });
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
