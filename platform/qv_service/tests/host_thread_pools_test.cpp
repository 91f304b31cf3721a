// The host thread-pool factory as the shipped services library serves it to modules.
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "host/thread_pool_factory.h"
#include "services_fixture.h"
#include "testing/oxa/host_object.h"

namespace qv_service_test {
namespace {

using namespace std::chrono_literals;

// Takes the host thread-pool factory from the loaded library's locator, makes pools of a chosen
// size and checks how posted jobs run, time out, get cancelled and end with the pool. NewPool
// supplies the pool for each test. The jobs belong to the test and are posted by raw pointer, so a
// run count is read only after a handle or Finish says the work is over.
class HostThreadPoolTest : public ServicesTest {
protected:
    oxa::RefPtr<host::IThreadPool> NewPool(int32_t threads) {
        oxa::RefPtr<host::IThreadPoolFactory> factory;
        EXPECT_EQ(locator()->GetInterface(host::IThreadPoolFactory::iid, 0, factory.OutVoid()), 0);
        const host::ThreadPoolSettings settings{0, threads, -1, 0, 1};
        oxa::RefPtr<host::IThreadPool> pool;
        // The EXPECT above does not end the function, so a missing factory is skipped here and the
        // caller's ASSERT_TRUE(pool) stops the test.
        if (factory) EXPECT_EQ(factory->CreatePool(&settings, 0, pool.Out()), 0);
        return pool;
    }
};

TEST_F(HostThreadPoolTest, RunsAsManyTasksAtOnceAsItHasThreads) {
    auto pool = NewPool(6);
    ASSERT_TRUE(pool);
    // No job gets past the latch until six have arrived, so a pool running only five at once would
    // leave them all blocked and the waits below would time out.
    std::latch all_started(6);
    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<oxa::RefPtr<host::ITaskHandle>> handles(6);
    for (int i = 0; i < 6; ++i) {
        jobs.push_back(std::make_unique<Job>([&] { all_started.arrive_and_wait(); }));
        ASSERT_EQ(pool->Post(jobs.back().get(), handles[i].Out()), 0);
    }
    for (auto& handle : handles) EXPECT_EQ(handle->TimedWait(5000), 0);
    for (auto& job : jobs) EXPECT_EQ(job->runs, 1);
}

TEST_F(HostThreadPoolTest, WaitsTimesOutCancelsAndFinishes) {
    auto pool = NewPool(1);
    ASSERT_TRUE(pool);
    std::atomic<bool> release{false};
    Job blocking([&] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    Job queued;
    Job dropped;
    // `cancelled` is the handle of the job `queued`, and `waiting` that of the job `dropped`,
    // which does run.
    oxa::RefPtr<host::ITaskHandle> running, waiting, cancelled;
    ASSERT_EQ(pool->Post(&blocking, running.Out()), 0);
    ASSERT_EQ(pool->Post(&queued, cancelled.Out()), 0);
    ASSERT_EQ(pool->Post(&dropped, waiting.Out()), 0);
    // The only thread is held until `release` is set, so this wait has to run out.
    EXPECT_EQ(running->TimedWait(20), oxa::result::Code(0x80000221));
    EXPECT_EQ(cancelled->Cancel(), 0);
    // The thread is still busy here, so the wait returns because cancelling completed the handle,
    // not because the job ran.
    EXPECT_EQ(cancelled->Wait(), 0);
    release = true;
    EXPECT_EQ(running->Wait(), 0);
    EXPECT_EQ(waiting->Wait(), 0);
    EXPECT_EQ(blocking.runs, 1);
    EXPECT_EQ(queued.runs, 0);
    EXPECT_EQ(dropped.runs, 1);
    EXPECT_EQ(pool->Finish(), 0);
    Job late;
    EXPECT_LT(pool->Post(&late, nullptr), 0);
    EXPECT_EQ(late.runs, 0);
}

TEST_F(HostThreadPoolTest, FinishingDropsWhatIsQueuedAndWaitsForWhatRuns) {
    auto pool = NewPool(1);
    ASSERT_TRUE(pool);
    std::atomic<bool> started{false};
    Job slow([&] {
        started = true;
        std::this_thread::sleep_for(50ms);
    });
    Job queued;
    oxa::RefPtr<host::ITaskHandle> handle;
    ASSERT_EQ(pool->Post(&slow, nullptr), 0);
    ASSERT_EQ(pool->Post(&queued, handle.Out()), 0);
    while (!started) std::this_thread::sleep_for(1ms);
    // Job counts a run after its body returns, so a count of 1 straight after Finish shows that it
    // waited out the 50 ms sleep.
    EXPECT_EQ(pool->Finish(), 0);
    EXPECT_EQ(slow.runs, 1);
    EXPECT_EQ(queued.runs, 0);
    // A zero timeout succeeds only if the dropped task's handle is already complete.
    EXPECT_EQ(handle->TimedWait(0), 0);
}

}  // namespace
}  // namespace qv_service_test
