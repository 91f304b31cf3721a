/*
 * Tests the latch and the event across threads, then process checks, platform names, UTF-16
 * conversion and the leases of engine contexts. Time limits are loose upper bounds, so a slow
 * machine should not fail them. The lease tests count references on sessions and contexts alive to
 * show who owns what: a lease keeps its context alive and, when it ends, puts its session on that
 * context's idle list under the pool mutex.
 */
#include "oem/helpers/qv_sdk/engine_context.h"
#include "oem/helpers/qv_sdk/sync_event.h"
#include "oem/helpers/qv_sdk/utils.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "oxa/rtl/exceptions.h"
#include "oxa/system/datetime.h"
#include "testing/oxa/test_locator.h"

namespace {

using qv_sdk::ResultLatch;

TEST(ResultLatchTest, FirstFailureOrNothing) {
    // The arguments go to the low 32 bits, then to the next two bytes: 2, then 5 << 32, then 1 <<
    // 40.
    const uint64_t failure = ResultLatch::MakeResult(2, 5, 1);
    EXPECT_EQ(failure, 0x0000010500000002u);
    // Swaps which thread reports the failure; the scheduler still decides which report comes
    // first. Either way the failure must be the result.
    for (bool failure_first : {false, true}) {
        ResultLatch latch(2);
        std::thread other([&] { latch.Complete(failure_first ? failure : 0); });
        latch.Complete(failure_first ? 0 : failure);
        other.join();
        EXPECT_EQ(latch.Wait(), failure) << failure_first;
    }
    ResultLatch single(1);
    single.Complete(0);
    EXPECT_EQ(single.Wait(), 0u);
}

TEST(ResultLatchTest, WaitsAcrossThreadsUntilTheLastPart) {
    constexpr int kParts = 8;
    ResultLatch latch(kParts);
    std::atomic<int> reported{0};
    std::vector<std::thread> parts;
    for (int i = 0; i < kParts; ++i) {
        parts.emplace_back([&] {
            // Counted before the part completes, so once Wait has returned 0 all eight must have
            // been counted.
            reported.fetch_add(1);
            latch.Complete(0);
        });
    }
    EXPECT_EQ(latch.Wait(), 0u);
    EXPECT_EQ(reported.load(), kParts);
    // Joined only after the checks, so that the latch and not the join is what made them true. The
    // threads use the latch by reference and must end before it does.
    for (auto& t : parts) t.join();
}

TEST(ResultLatchTest, DeadlinesReportTimeOutUnlessAResultIsStored) {
    ResultLatch latch(1);
    const auto started = std::chrono::steady_clock::now();
    // One tick in the past: the time-out status 3 comes back without a wait.
    EXPECT_EQ(latch.WaitUntil(oxa::datetime::Now() - 1), 3u);
    EXPECT_EQ(latch.WaitUntil(oxa::datetime::Now() + 20 * 10000), 3u);  // 20 ms
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));

    latch.Complete(ResultLatch::MakeResult(4));
    // The deadline has passed here too, but the stored result is preferred to a time-out.
    EXPECT_EQ(latch.WaitUntil(oxa::datetime::Now() - 1), 4u);

    ResultLatch later(1);
    std::thread part([&] { later.Complete(0); });
    // The ten seconds only keep a lost wake-up from hanging the test.
    EXPECT_EQ(later.WaitUntil(oxa::datetime::Now() + 10 * oxa::datetime::kTicksPerSecond), 0u);
    part.join();
}

TEST(SyncEventTest, TimesOutAtOnceAndOneSetWakesEveryWaiter) {
    qv_sdk::SyncEvent event;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.WaitFor(0));
    EXPECT_FALSE(event.WaitFor(10));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        // Even numbers wait without a limit, odd ones with one. A thread that starts after Set
        // finds the flag still up and passes too.
        waiters.emplace_back([&, i] {
            if (i % 2 == 0) {
                event.Wait();
            } else {
                EXPECT_TRUE(event.WaitFor(10000));
            }
            woken.fetch_add(1);
        });
    }
    event.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
    // Manual reset: it stays signalled.
    EXPECT_TRUE(event.WaitFor(0));
}

TEST(SyncEventTest, AutoResetEventLetsOneWaiterThrough) {
    qv_sdk::SyncEvent event(true);
    event.Set();
    // The first wait takes the signal and clears it, so the second one times out.
    EXPECT_TRUE(event.WaitFor(0));
    EXPECT_FALSE(event.WaitFor(0));
}

TEST(ProcessTest, AliveMeansSignalZeroReachesIt) {
    EXPECT_EQ(qv_sdk::GetProcessId(), getpid());
    EXPECT_TRUE(qv_sdk::IsProcessAlive(qv_sdk::GetProcessId()));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    // The child is reaped first, because signal 0 still reaches a process that has ended but has
    // not been waited for.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(qv_sdk::IsProcessAlive(child));
}

TEST(PlatformInfoTest, NamesThePlatform) {
    const qv_sdk::PlatformInfo info;
    EXPECT_EQ(qv_sdk::U16StringToStdString(info.os), "Linux-50");
    EXPECT_EQ(qv_sdk::U16StringToStdString(info.arch), "x64");
    EXPECT_EQ(qv_sdk::U16StringToStdString(info.sysarch), "x64");
    // The address can be taken on a temporary only because os is a reference; both objects must
    // refer to the same string.
    EXPECT_EQ(&qv_sdk::PlatformInfo().os, &info.os);  // built once
}

TEST(U16StringTest, UnpairedSurrogateThrows) {
    // U+1F600 is a surrogate pair in UTF-16 and becomes four bytes, U+00E9 becomes two.
    EXPECT_EQ(qv_sdk::U16StringToStdString(oxa::u16string_t(u"a\U0001F600\u00e9")), "a\xF0\x9F\x98\x80\xC3\xA9");
    // The high surrogate is followed by 'b' and not by a low one. The closing zero ends the
    // string, which is built from a bare pointer.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    try {
        qv_sdk::U16StringToStdString(oxa::u16string_t(lone));
        ADD_FAILURE() << "no exception";
    } catch (const oxa::CheckResultFailedException& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.code), 0x80000046u);
    }
}

// A session that counts itself, as the engine's sessions are counted objects.
class CountedSession : public vextest::oxa::HostObject<oxa::IObject> {};

// Counts the contexts alive.
struct CountedContext : qv_sdk::EngineContext {
    explicit CountedContext(oxa::IServiceLocator* locator, int& alive) : EngineContext(locator), alive(alive) { ++alive; }
    ~CountedContext() { --alive; }
    int& alive;
};

TEST(EngineContextTest, LeaseGivesItsSessionBackUnderThePoolMutex) {
    vextest::oxa::TestServiceLocator locator;
    std::mutex pool_mutex;
    CountedSession idle, lent;
    auto context = std::make_shared<qv_sdk::EngineContext>(&locator);
    context->ReturnSession(&idle);
    auto lease = std::make_unique<qv_sdk::EngineContextLease>(context, pool_mutex, oxa::RefPtr<oxa::IObject>(&lent));
    // The one reference is the lease's own.
    EXPECT_EQ(lent.references(), 1);
    {
        // While the test holds the mutex, the ending lease cannot add its session to the list. If
        // the thread starts late, the check still passes, so the sleep cannot cause a false
        // failure.
        std::unique_lock<std::mutex> held(pool_mutex);
        std::thread ending([&] { lease.reset(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(context->idle_sessions.size(), 1u);
        // Released before the join, which would otherwise wait for a thread that waits for this
        // mutex.
        held.unlock();
        ending.join();
    }
    ASSERT_EQ(context->idle_sessions.size(), 2u);
    EXPECT_EQ(context->idle_sessions.front().get(), &idle);
    EXPECT_EQ(context->idle_sessions.back().get(), &lent);
    EXPECT_EQ(lent.references(), 1);  // the idle list's
    // The lease has gone, so this is the last owner: the context ends and drops its idle sessions
    // and its hold on the locator.
    context.reset();
    EXPECT_EQ(lent.references(), 0);
    EXPECT_EQ(idle.references(), 0);
    EXPECT_EQ(locator.references(), 0);
}

TEST(EngineContextTest, ReplacedContextLivesUntilItsLastLeaseEnds) {
    vextest::oxa::TestServiceLocator locator;
    std::mutex pool_mutex;
    int alive = 0;
    CountedSession one, two;
    // make_shared destroys the type it made, so the counting destructor runs although the pointer
    // names the base.
    std::shared_ptr<qv_sdk::EngineContext> current = std::make_shared<CountedContext>(&locator, alive);
    auto first = std::make_unique<qv_sdk::EngineContextLease>(current, pool_mutex, oxa::RefPtr<oxa::IObject>(&one));
    auto second = std::make_unique<qv_sdk::EngineContextLease>(current, pool_mutex, oxa::RefPtr<oxa::IObject>(&two));
    // A base reload replaces the driver's context.
    current = std::make_shared<CountedContext>(&locator, alive);
    // The two leases keep the replaced context alive beside the new one.
    EXPECT_EQ(alive, 2);
    first.reset();
    EXPECT_EQ(alive, 2);
    // The session went back to the old context's idle list, which lives on through the second
    // lease.
    EXPECT_EQ(one.references(), 1);
    // With the last lease the old context ends, and both sessions on its list are released.
    second.reset();
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(one.references(), 0);
    EXPECT_EQ(two.references(), 0);
}

}  // namespace
