/*
 * Covers both ends of a Thread's life, joined and destroyed while still running, and a ThreadPool
 * working on doubles of the services it gets from a locator. The thread tests hold their worker on
 * an event and watch the process's thread count to see it leave. The pool tests build a PoolHost,
 * then a pool on it, and feed it tasks whose bodies are plain functions. Reference and live object
 * counts are compared too, so a leaked reference fails a test even where the results are right.
 */
#include "oem/helpers/qv_sdk/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "oem/helpers/qv_sdk/sync_event.h"
#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/module_lock.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/sdk/pool_service.h"

namespace {

using namespace std::chrono_literals;

size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Waits (up to a second) until the process has `count` threads.
bool WaitForThreadCount(size_t count) {
    // 200 polls 5 ms apart make the second. The count must match exactly at a poll, so unrelated
    // threads would spoil the result.
    for (int i = 0; i < 200; ++i) {
        if (ThreadCount() == count) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Work that stops halfway: entered tells the test that Run is in progress, and release lets it go
// on. runs rises only after release, so 0 means still held and 1 means done. The object must
// outlive the thread, which reaches it by pointer.
struct Blocking {
    void Run() {
        entered.Set();
        release.Wait();
        runs.fetch_add(1);
    }
    qv_sdk::SyncEvent entered;
    qv_sdk::SyncEvent release;
    std::atomic<int> runs{0};
};

TEST(ThreadTest, DestroyedWhileRunningItReturnsAtOnceAndTheThreadFreesItsState) {
    // The thread sanitizer starts a thread of its own at the process's first thread creation:
    // let that happen before counting.
    std::thread([] {}).join();
    const size_t before = ThreadCount();
    Blocking work;
    auto thread = std::make_unique<qv_sdk::Thread>();
    thread->Start(&work, &Blocking::Run);
    work.entered.Wait();
    const auto started = std::chrono::steady_clock::now();
    // release is still unset here, so a destructor that joined would hang for good instead of
    // merely taking longer than 100 ms.
    thread.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(work.runs.load(), 0);
    work.release.Set();
    // The detached thread ends on its own; LeakSanitizer checks that it freed the shared state.
    EXPECT_TRUE(WaitForThreadCount(before));
    EXPECT_EQ(work.runs.load(), 1);
}

TEST(ThreadTest, JoinWaitsOnceAndASecondJoinDoesNothing) {
    Blocking work;
    qv_sdk::Thread thread;
    thread.Join();  // nothing started
    thread.Start(&work, &Blocking::Run);
    // The thread may not have reached its Wait yet, so the event has to stay set until it does.
    work.release.Set();
    thread.Join();
    EXPECT_EQ(work.runs.load(), 1);
    // The first Join cleared the joinable flag, so this one returns early; joining a pthread twice
    // is undefined.
    thread.Join();
}

// What a locator hands a pool and its tasks.
struct PoolHost {
    // The pool gets the registry from the locator and the factory from the registry, so the
    // factory is registered under the class id the pool asks for. The doubles are handed out by
    // address: a pool must be destroyed before its host.
    PoolHost() {
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
        locator.Provide(oxa::IObjectFactoryRegistry::iid, &registry);
        registry.RegisterFactory(qv_sdk::kThreadPoolServiceClassId, &factory);
    }
    vextest::oxa::TestServiceLocator locator;
    vextest::oxa::CountingAllocator allocator;
    vextest::oxa::RecordingTracer tracer;
    vextest::sdk::FakeFactoryRegistry registry;
    vextest::sdk::FakePoolService service;
    vextest::sdk::FakeFactory factory{&service};
};

// The body runs through Task::Run, so what it throws meets the handlers there. A new task carries
// one reference, which belongs to its creator and must be released even after AddTask.
class ScriptedTask : public qv_sdk::ThreadPool::Task {
public:
    ScriptedTask(oxa::IServiceLocator* locator, std::function<void()> body) : Task(locator), body_(std::move(body)) {}

private:
    void Execute() override { body_(); }
    std::function<void()> body_;
};

std::string MessageOf(const oxa::Exception& e) { return qv_sdk::U16StringToStdString(e.message); }

// The service starts with kInitialField + i in field i, and only fields 6, 1 and 7 may change. The
// engine settings leave 16777216, 16 and 1000 there, while field 2 still reads kInitialField + 2,
// so the pool must edit the record it has read and not send a blank one.
TEST(ThreadPoolTest, WritesTheThreeSettingsIntoTheirFields) {
    struct Case {
        const char* name;
        std::optional<qv_sdk::ThreadPoolSettings> settings;
        uint32_t field6, field1, field7;
    };
    const Case cases[] = {
        {"default", std::nullopt, 16777216, 16777216, 1000},
        {"engine", qv_sdk::kEngineThreadPoolSettings, 16777216, 16, 1000},
    };
    for (const Case& c : cases) {
        PoolHost host;
        {
            auto pool = c.settings ? qv_sdk::ThreadPool(&host.locator, *c.settings) : qv_sdk::ThreadPool(&host.locator);
            EXPECT_TRUE(host.service.started()) << c.name;
            const auto written = host.service.written_settings();
            ASSERT_TRUE(written) << c.name;
            for (int i = 0; i < qv_sdk::ThreadPoolServiceSettings::kFields; ++i) {
                const uint32_t expected = i == 6   ? c.field6
                                          : i == 1 ? c.field1
                                          : i == 7 ? c.field7
                                                   : vextest::sdk::FakePoolService::kInitialField + i;
                EXPECT_EQ(written->fields[i], expected) << c.name << " field " << i;
            }
        }
        EXPECT_EQ(host.service.references(), 0) << c.name;
        EXPECT_EQ(host.registry.references(), 0) << c.name;
        EXPECT_EQ(host.factory.references(), 0) << c.name;
        EXPECT_EQ(host.locator.references(), 0) << c.name;
    }
}

// The cases follow the constructor's steps in order: registry, factory, instance, Start,
// GetSettings, SetSettings. Just the last adds a text of its own; the others carry the bare code.
TEST(ThreadPoolTest, ConstructionFailuresCarryTheFailingCode) {
    struct Case {
        const char* name;
        std::function<void(PoolHost&)> break_it;
        uint32_t code;
        const char* message;
    };
    const Case cases[] = {
        {"no registry", [](PoolHost& h) { h.locator.Fail(oxa::IObjectFactoryRegistry::iid, oxa::result::NotFound); },
         0x8000004c, ""},
        {"no pool class",
         [](PoolHost& h) { h.registry.UnregisterFactory(qv_sdk::kThreadPoolServiceClassId); }, 0x8000004c, ""},
        {"no pool object", [](PoolHost& h) { h.factory.Fail(oxa::result::OutOfMemory); }, 0x80000041, ""},
        {"start", [](PoolHost& h) { h.service.FailStart(oxa::result::InsufficientResources); }, 0x8000006c, ""},
        {"settings read", [](PoolHost& h) { h.service.FailSettingsRead(oxa::result::MediaError); }, 0x80000059, ""},
        {"settings write", [](PoolHost& h) { h.service.FailSettingsWrite(oxa::result::InvalidArgument); }, 0x80000046,
         "Error changing thread pool settings"},
    };
    for (const Case& c : cases) {
        PoolHost host;
        c.break_it(host);
        try {
            qv_sdk::ThreadPool pool(&host.locator);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const oxa::CheckResultFailedException& e) {
            EXPECT_EQ(static_cast<uint32_t>(e.code), c.code) << c.name;
            EXPECT_EQ(MessageOf(e), c.message) << c.name;
        }
        // A constructor that throws never reaches its own destructor, so these zeros depend on its
        // members and locals giving up their references.
        EXPECT_EQ(host.service.references(), 0) << c.name;
        EXPECT_EQ(host.factory.references(), 0) << c.name;
        EXPECT_EQ(host.registry.references(), 0) << c.name;
        EXPECT_EQ(host.locator.references(), 0) << c.name;
    }
}

TEST(ThreadPoolTest, RefusedTaskThrowsAndIsNotKept) {
    PoolHost host;
    qv_sdk::ThreadPool pool(&host.locator);
    host.service.RefuseTasks(oxa::result::InsufficientResources);
    const int32_t baseline = oxa::detail::ModuleLiveObjectCount().load();
    auto* task = new ScriptedTask(&host.locator, [] {});
    try {
        pool.AddTask(task);
        ADD_FAILURE() << "no exception";
    } catch (const oxa::CheckResultFailedException& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.code), 0x8000006cu);
        EXPECT_EQ(MessageOf(e), "Error adding new task to thread pool");
    }
    // 0 means the creator's reference was the last one, so the refused AddTask left none behind.
    EXPECT_EQ(task->Release(), 0u);
    EXPECT_EQ(oxa::detail::ModuleLiveObjectCount().load(), baseline);
}

TEST(ThreadPoolTest, FailingTaskBodiesAreTracedAndThePoolGoesOn) {
    PoolHost host;
    qv_sdk::ThreadPool pool(&host.locator);
    const int32_t baseline = oxa::detail::ModuleLiveObjectCount().load();
    std::atomic<int> ran{0};
    const std::function<void()> bodies[] = {
        [] { throw std::runtime_error("scan broke"); },
        [] { throw 7; },
        [&] { ran.fetch_add(1); },
        [&] { ran.fetch_add(1); },
    };
    for (const auto& body : bodies) {
        auto* task = new ScriptedTask(&host.locator, body);
        pool.AddTask(task);
        // The creator lets go at once, so the service's own reference must keep the task alive
        // until it has run.
        task->Release();
    }
    pool.WaitAll();
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(host.service.tasks_run(), 4u);
    EXPECT_EQ(oxa::detail::ModuleLiveObjectCount().load(), baseline);

    std::vector<std::string> errors;
    for (const auto& line : host.tracer.lines()) {
        EXPECT_EQ(line.level, 300) << line.text;
        errors.push_back(line.text);
    }
    // Pool threads may write these lines in either order; sorting puts "scan broke" before
    // "unknown exception".
    std::sort(errors.begin(), errors.end());
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Error in thread pool task: scan broke");
    EXPECT_EQ(errors[1], "Error in thread pool task: unknown exception");
}

TEST(ThreadPoolTest, WaitAndCancelReachTheService) {
    PoolHost host;
    qv_sdk::ThreadPool pool(&host.locator);
    const int32_t baseline = oxa::detail::ModuleLiveObjectCount().load();
    qv_sdk::SyncEvent hold;
    std::atomic<int> ran{0};
    std::atomic<int> entered{0};
    auto make = [&] {
        auto* task = new ScriptedTask(&host.locator, [&] {
            entered.fetch_add(1);
            hold.Wait();
            ran.fetch_add(1);
        });
        pool.AddTask(task);
        return task;
    };
    // A task's id is the address of its IRunnable part. The cast comes first because that address
    // can differ from the address of the whole object.
    auto id = [](ScriptedTask* task) { return reinterpret_cast<uintptr_t>(static_cast<oxa::IRunnable*>(task)); };
    // The double's two threads take the first two; the other three stay queued.
    ScriptedTask* tasks[] = {make(), make(), make(), make(), make()};
    for (int i = 0; i < 1000 && entered.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(entered.load(), 2);
    // Both threads are held in hold.Wait, so these cancels meet tasks that have not started.
    // Setting hold first could let a freed thread pick up a queued task and push ran above 2.
    pool.CancelTask(id(tasks[2]));
    pool.CancelAll();
    hold.Set();
    pool.WaitTask(id(tasks[0]));
    pool.WaitAll();
    EXPECT_EQ(ran.load(), 2);
    // The references are kept until here because the ids used above are addresses and must stay
    // valid.
    for (auto* task : tasks) task->Release();
    EXPECT_EQ(oxa::detail::ModuleLiveObjectCount().load(), baseline);
}

}  // namespace
