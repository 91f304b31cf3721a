// The services library on the per-message path: locator lookups, trace lines into a file channel
// (filtered and admitted, from 1 and 8 threads), and the pools' task hand-over.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "oem/helpers/qv_sdk/thread.h"
#include "oxa/rtl/factory_registry.h"
#include "oxa/rtl/service_registry.h"
#include "oxa/rtl/trace.h"
#include "services.h"
#include "testing/temp_dir.h"
#include "trace_objects.h"

namespace {

using Clock = std::chrono::steady_clock;

// The members below are initialised before this body runs, in the order they are declared, so the
// directory and the locator are ready for use here. Destruction goes in reverse, which removes the
// directory only after the objects that were using it.
struct Services {
    Services() {
        const std::u16string path = std::u16string(u"") + std::u16string(dir.path().u16string()) + u"/bench.log";
        oxa::RefPtr<tracer::IFileTraceChannel> file(new oxa::Object<qv_service::FileChannel>(nullptr));
        // Gives up the reference the object was created with and leaves the RefPtr as owner. The
        // members below get the same result through Adopt.
        file->Release();
        file->Open(reinterpret_cast<const char16_t*>(path.c_str()), channel.Out());
        tracer = oxa::GetTracer(locator.get());
        oxa::RefPtr<tracer::ITraceControl> control;
        oxa::Query(tracer.get(), control);
        control->SetChannel(channel.get());
        // BM_TraceLine depends on this level: its lines at 800 are filtered and those at 700
        // admitted.
        control->SetLevel(700);
        oxa::RefPtr<oxa::IServiceRegistry> registry;
        oxa::GetService(locator.get(), registry);
        const oxa::iid_t id = 0xAAAA0001;
        // The list is a begin and end pair, so these two pointers describe exactly one id.
        const oxa::InterfaceIdList ids{&id, &id + 1};
        registry->RegisterService(0x11111111, &ids, published.get());
    }

    vextest::TempDir dir;
    oxa::RefPtr<oxa::IServiceLocator> locator =
        oxa::RefPtr<oxa::IServiceLocator>::Adopt(new oxa::Object<qv_service::RootLocator>(nullptr));
    oxa::RefPtr<tracer::ITraceChannel> channel;
    oxa::RefPtr<oxa::ITracer> tracer;
    oxa::RefPtr<oxa::IObject> published = oxa::RefPtr<oxa::IObject>::Adopt(
        static_cast<qv_service::ITraceSink*>(new oxa::Object<qv_service::ConsoleChannel>(nullptr)));
};

Services& Shared() {
    // Initialisation of a function's static is thread-safe, so the eight threads of BM_TraceLine
    // may arrive here together.
    static Services services;
    return services;
}

void BM_GetInterface(benchmark::State& state, oxa::iid_t id) {
    Services& s = Shared();
    for (auto _ : state) {
        void* out = nullptr;
        s.locator->GetInterface(id, 0, &out);
        // A lookup hands back a reference. Releasing it keeps the count level over millions of
        // iterations and makes the release part of the measured time.
        static_cast<oxa::IObject*>(out)->Release();
    }
}
BENCHMARK_CAPTURE(BM_GetInterface, tracer, oxa::ITracer::iid);
BENCHMARK_CAPTURE(BM_GetInterface, published, 0xAAAA0001);

void BM_TraceLine(benchmark::State& state, int32_t level) {
    Services& s = Shared();
    const std::string text(200, 'x');
    for (auto _ : state) {
        oxa::TraceRecord record(s.tracer.get(), level);
        // For a filtered line the cost ends here: making the record, finding it inactive and
        // destroying it. No stream is built and no text is copied.
        if (!record.active()) continue;
        oxa::TextFormatStream stream(record);
        stream.WriteText(text.data(), text.size());
    }
}
BENCHMARK_CAPTURE(BM_TraceLine, filtered, 800)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_TraceLine, admitted, 700)->Threads(1)->Threads(8)->UseRealTime();

struct Latency final : oxa::IRunnable {
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    oxa::result_t QueryInterface(oxa::iid_t, void** out) override {
        *out = this;
        return 0;
    }
    void Run() override {
        // ran and done change under the mutex that the waiter holds when it reads them. Because
        // the notification is also sent under the lock, the waiter cannot go on until Run has let
        // the mutex go.
        std::lock_guard<std::mutex> lock(mutex);
        ran = Clock::now();
        done = true;
        cv.notify_one();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Clock::time_point ran;
};

// From AddTask to Run on a pool whose thread is already up and idle.
void BM_PoolLatency(benchmark::State& state) {
    Services& s = Shared();
    oxa::RefPtr<oxa::IObjectFactoryRegistry> factories;
    oxa::GetService(s.locator.get(), factories);
    oxa::RefPtr<oxa::IObjectFactory> factory;
    factories->GetFactory(qv_sdk::kThreadPoolServiceClassId, factory.Out());
    oxa::RefPtr<qv_sdk::IThreadPoolService> pool;
    factory->CreateInstance(s.locator.get(), qv_sdk::IThreadPoolService::iid, pool.OutVoid());
    Latency job;
    // An untimed first task, waited for, so the pool's start-up does not fall into the first
    // measurement.
    pool->AddTask(&job, 0);
    pool->WaitAll();
    for (auto _ : state) {
        // Has to come before AddTask. Cleared afterwards, it could wipe out the signal of a task
        // that had already run, and the wait would not end.
        job.done = false;
        const auto start = Clock::now();
        pool->AddTask(&job, 0);
        std::unique_lock<std::mutex> lock(job.mutex);
        job.cv.wait(lock, [&] { return job.done; });
        // Uses the time noted inside Run, so waking this thread afterwards is not counted. The
        // lock is still held while ran is read.
        state.SetIterationTime(std::chrono::duration<double>(job.ran - start).count());
    }
    // Lets the pool finish with job before it leaves the stack.
    pool->WaitAll();
}
BENCHMARK(BM_PoolLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

class Empty final : public qv_sdk::ThreadPool::Task {
public:
    explicit Empty(oxa::IServiceLocator* locator) : Task(locator) {}

protected:
    void Execute() override {}
};

// Shared by the threads of one run. Thread 0 creates it before the loop and deletes it after; the
// library holds all threads at the loop's start and end, so none uses it outside that span.
qv_sdk::ThreadPool* g_pool = nullptr;

// Tasks handed over through the SDK's pool from 16 submitting threads.
void BM_ThreadPoolAddTask(benchmark::State& state) {
    Services& s = Shared();
    if (state.thread_index() == 0) g_pool = new qv_sdk::ThreadPool(s.locator.get(), {16777216, 16, 1000});
    for (auto _ : state) {
        auto* task = new Empty(s.locator.get());
        g_pool->AddTask(task);
        // Drops the submitter's reference; from here the task's life depends on the one the pool
        // holds.
        task->Release();
    }
    if (state.thread_index() == 0) {
        // Drains what all 16 threads queued before the pool is deleted. This is outside the loop,
        // so the reported time covers submitting and not the wait for the backlog.
        g_pool->WaitAll();
        delete g_pool;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadPoolAddTask)->Threads(16)->UseRealTime();

}  // namespace
