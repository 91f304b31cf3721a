// Scheduled tasks and SDK pools over the shipped services library, on the real clock.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/scheduled_task.h"
#include "oem/helpers/qv_sdk/thread.h"
#include "oxa/rtl/module_lock.h"
#include "oxa/rtl/scheduler.h"
#include "services_fixture.h"
#include "testing/oxa/host_object.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace qv_service_test {
namespace {

using std::chrono::milliseconds;
using std::this_thread::sleep_for;

using SchedulerTest = ServicesTest;

// Drives vexsdk::ScheduledTask and qv_sdk::ThreadPool over the loaded library's locator, with real
// sleeps. The scheduler tests check what stopping guarantees: no later run, a wait for the current
// one, and no reference left on the job. The pool tests add their work through Add, which leaves
// the pool as owner, and use Gate to hold worker threads in place while the queue is examined.
TEST_F(SchedulerTest, RunsPeriodicallyAndNeverAfterStop) {
    Job job;
    vexsdk::ScheduledTask task(locator());
    EXPECT_EQ(task.Start(&job, 100), 0);
    sleep_for(milliseconds(450));
    task.Stop();
    const int runs = job.runs;
    // With a period of 100 ms about four runs fit into 450 ms; asking for three leaves room for a
    // slow machine.
    EXPECT_GE(runs, 3);
    sleep_for(milliseconds(300));
    // Three more periods have passed since the stop, so a task still scheduled would have raised
    // the count.
    EXPECT_EQ(job.runs, runs);
    EXPECT_EQ(job.references(), 0);
}

TEST_F(SchedulerTest, StopWaitsForTheRunInProgress) {
    std::atomic<bool> started{false};
    Job job([&] {
        started = true;
        sleep_for(milliseconds(200));
    });
    vexsdk::ScheduledTask task(locator());
    task.Start(&job, 20);
    while (!started) sleep_for(milliseconds(5));
    task.Stop();
    // The run lasts 200 ms and is counted only after its body, so 1 shows that Stop waited for it.
    // It also shows that the periods of 20 ms that passed meanwhile did not start further runs.
    EXPECT_EQ(job.runs, 1);
}

TEST_F(SchedulerTest, AJobMayStopItsOwnTask) {
    vexsdk::ScheduledTask task(locator());
    std::atomic<bool> stopped{false};
    Job job([&] {
        // This call comes from inside the run that Stop would otherwise wait for, so waiting here
        // would never end.
        task.Stop();
        stopped = true;
        // Still running, periods past, when the services shut down: the shutdown waits for it.
        sleep_for(milliseconds(100));
    });
    task.Start(&job, 20);
    // Gives up after about a second (100 sleeps of 10 ms) rather than polling forever.
    for (int i = 0; i < 100 && !stopped; ++i) sleep_for(milliseconds(10));
    ASSERT_TRUE(stopped);
    oxa::RefPtr<oxa::IServiceShutdown> shutdown;
    ASSERT_EQ(oxa::Query(locator(), shutdown), 0);
    EXPECT_EQ(shutdown->Shutdown(), 0);
    // The body was still sleeping when the shutdown began, so the count is 1 only if Shutdown
    // returned after the run.
    EXPECT_EQ(job.runs, 1);
    EXPECT_EQ(job.references(), 0);
}

TEST(ScheduledTaskTest, IdleStopAsksNothingAndFailedRemovalIsTraced) {
    struct FailingScheduler : vextest::oxa::HostObject<oxa::IScheduler> {
        oxa::result_t ReservedSlot3() override { return 0; }
        oxa::result_t AddTask(oxa::IRunnable*, uint32_t) override { return 0; }
        oxa::result_t ReservedSlot5() override { return 0; }
        oxa::result_t ReservedSlot6() override { return 0; }
        // Adding succeeds and only the removal fails, so the error arises when the task is
        // stopped.
        oxa::result_t RemoveTask(oxa::IRunnable*) override { return oxa::result::Unexpected; }
    } scheduler;
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
    locator.Provide(oxa::IScheduler::iid, &scheduler);
    locator.Provide(oxa::ITracer::iid, &tracer);
    Job job;
    {
        vexsdk::ScheduledTask idle(&locator);
        idle.Stop();
    }
    // Neither Stop on a task never started nor its destructor may ask the locator for the
    // scheduler.
    EXPECT_EQ(locator.requests(oxa::IScheduler::iid), 0u);
    {
        vexsdk::ScheduledTask task(&locator);
        task.Start(&job, 1000);
        // The exception must not be the end of the cleanup: once the scope closes, one error line
        // has been traced and neither the job nor the scheduler is still referenced.
        EXPECT_THROW(task.Stop(), oxa::CheckResultFailedException);
    }
    const auto lines = tracer.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 300);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the line open.
    EXPECT_EQ(lines[0].text.rfind("Error shutting down scheduled task: ", 0), 0u) << lines[0].text;
    EXPECT_EQ(job.references(), 0);
    EXPECT_EQ(scheduler.references(), 0);
}

class Work : public qv_sdk::ThreadPool::Task {
public:
    Work(oxa::IServiceLocator* locator, std::function<void()> body) : Task(locator), body_(std::move(body)) {}

protected:
    void Execute() override { body_(); }

private:
    std::function<void()> body_;
};

// A task the pool owns once added: the test keeps no reference.
void Add(qv_sdk::ThreadPool& pool, oxa::IServiceLocator* locator, std::function<void()> body) {
    auto* work = new Work(locator, std::move(body));
    try {
        pool.AddTask(work);
    } catch (...) {
        // The pool refused the task, so the creator's reference is given back before the exception
        // goes on; otherwise the task would leak.
        work->Release();
        throw;
    }
    work->Release();
}

// A one-way gate: once opened it stays open, so a thread that arrives after Open passes at once,
// and the flag checked under the mutex keeps a wake-up from being lost.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

using PoolTest = ServicesTest;

TEST_F(PoolTest, RunsAtMostItsThreadsAtATime) {
    // The second setting is the number of threads, and the first is how many tasks may queue, here
    // enough for all ten.
    qv_sdk::ThreadPool pool(locator(), {16, 2, 1000});
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) {
        Add(pool, locator(), [&] {
            const int now = ++running;
            // Raises `most` to `now` unless it is already as high. A failed exchange reloads
            // `seen`, so with now = 2 and most = 1 the loop retries until 2 is stored, while with
            // now = 1 and most = 2 it ends at once.
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            sleep_for(milliseconds(100));
            --running;
            ++done;
        });
    }
    pool.WaitAll();
    EXPECT_EQ(done, 10);
    EXPECT_EQ(most, 2);
}

TEST_F(PoolTest, CancelAllReleasesTheQueuedTasks) {
    // The Work objects are created in this module and counted here, so the checks below are made
    // relative to this starting value.
    const int32_t live = oxa::detail::ModuleLiveObjectCount().load();
    std::atomic<int> ran{0};
    Gate gate;
    {
        qv_sdk::ThreadPool pool(locator(), {16, 2, 1000});
        std::atomic<int> started{0};
        for (int i = 0; i < 10; ++i) {
            Add(pool, locator(), [&] {
                ++started;
                gate.Wait();
                ++ran;
            });
        }
        while (started < 2) sleep_for(milliseconds(5));
        pool.CancelAll();
        // Of ten tasks two are held at the gate and eight were queued; the eight must already be
        // freed. The gate opens only afterwards, since finished tasks would lower the count too.
        EXPECT_EQ(oxa::detail::ModuleLiveObjectCount().load(), live + 2);
        gate.Open();
        pool.WaitAll();
    }
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(oxa::detail::ModuleLiveObjectCount().load(), live);
}

TEST_F(PoolTest, IdsOfFinishedTasksAreNeverFollowed) {
    qv_sdk::ThreadPool pool(locator(), {16, 2, 1000});
    auto* work = new Work(locator(), [] {});
    // The id is the address of the task's IRunnable base, which may differ from that of the Work
    // itself, so it is computed while the object still exists.
    const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(static_cast<oxa::IRunnable*>(work)));
    pool.AddTask(work);
    work->Release();
    pool.WaitAll();
    // The task is freed by now; its address is only a number to the pool.
    const auto start = std::chrono::steady_clock::now();
    // An id that matches no current task has to return promptly, without a wait and without
    // touching the freed object.
    pool.WaitTask(id);
    pool.CancelTask(id);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(100));
}

TEST_F(PoolTest, AFullQueueRefusesTheTask) {
    qv_sdk::ThreadPool pool(locator(), {3, 1, 1000});
    Gate gate;
    std::atomic<bool> busy{false};
    Add(pool, locator(), [&] {
        busy = true;
        gate.Wait();
    });
    while (!busy) sleep_for(milliseconds(5));
    // The running task has left the queue, which is why `busy` is awaited first: these three then
    // fill the queue of 3 exactly.
    for (int i = 0; i < 3; ++i) Add(pool, locator(), [] {});
    try {
        Add(pool, locator(), [] {});
        // FAIL would return from the test with the worker still held at the gate; ADD_FAILURE lets
        // the gate open below.
        ADD_FAILURE() << "a fourth queued task was taken";
    } catch (const oxa::CheckResultFailedException& e) {
        EXPECT_EQ(e.code, oxa::result::InsufficientResources);
        EXPECT_EQ(Utf8(e.message), "Error adding new task to thread pool");
    }
    // WaitAll would never return while the first task is held, so the gate has to open first.
    gate.Open();
    pool.WaitAll();
}

}  // namespace
}  // namespace qv_service_test
