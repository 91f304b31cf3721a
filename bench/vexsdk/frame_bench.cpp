// The cost of one export frame (lock, handle lookup, call and result lines) through the shipped
// library: VEX_IsOptionEnabled at trace levels 300 (lines filtered out) and 800 (lines written), from
// 1 and 8 threads, and the same while another thread takes the lock exclusively every 100 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "vexsdk.h"

namespace {

namespace fs = std::filesystem;

// Zero means that no engine exists. UseLevel and main both test for it before they destroy one.
VexEngineHandle engine = 0;

void Frame(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(VEX_IsOptionEnabled(engine, VEX_OPTION_HEURISTIC));
}

// An exclusive export every 100 ms for as long as the benchmark runs.
void FrameBesideWriter(benchmark::State& state) {
    // Each benchmark thread has its own set of these, but only thread 0 starts a writer, so there
    // is one writer whatever the thread count.
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread writer;
    if (state.thread_index() == 0) {
        writer = std::thread([&] {
            std::unique_lock lock(mutex);
            // wait_for returns false when 100 ms pass without stop, and the body then makes the
            // exclusive call. It returns true once stop is set, which ends the loop. The first
            // exclusive call therefore comes about 100 ms after the start.
            while (!wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; })) {
                VEX_SetProxySettings(engine, "proxy", 3128, nullptr, nullptr, VEX_PROXY_AUTH_AUTO);
            }
        });
    }
    Frame(state);
    if (writer.joinable()) {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex so that the writer cannot miss the wake-up between testing stop
            // and going to sleep. The join that follows is needed because the writer uses this
            // function's locals by reference.
            stop = true;
        }
        wake.notify_all();
        writer.join();
    }
}

fs::path ProgramDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

fs::path temp_dir;
std::string engine_level;

// An engine whose trace settings name `level`, made afresh when the level changes.
void UseLevel(const char* level) {
    // Setup runs before each case, so cases that follow at the same level keep their engine.
    if (engine_level == level) return;
    // The old engine goes before its trace folder is deleted, and the new settings file is
    // complete before VEX_CreateEngine is called.
    if (engine != 0) VEX_DestroyEngine(engine);
    engine = 0;
    fs::remove_all(temp_dir / "trace");
    fs::create_directories(temp_dir / "trace");
    std::ofstream(ProgramDirectory() / "vexlog.conf")
        << "<?xml version=\"1.0\"?>\n<Logging>\n  <Dir>" << (temp_dir / "trace").string() << "</Dir>\n  <Level>"
        << level << "</Level>\n  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n"
        << "  <WriteToSyslog>no</WriteToSyslog>\n</Logging>\n";
    const VexResultCode created =
        VEX_CreateEngine(&engine, 1, (temp_dir / "work").c_str(), (temp_dir / "bases").c_str());
    if (created != VEX_S_OK) {
        std::fprintf(stderr, "VEX_CreateEngine gave %d\n", created);
        std::exit(1);
    }
    // Recorded only after the engine has been created, so the name always belongs to a working
    // handle.
    engine_level = level;
}

void Level300(const benchmark::State&) { UseLevel("err"); }
void Level800(const benchmark::State&) { UseLevel("dbg"); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    temp_dir = fs::temp_directory_path() / ("vexsdk_bench_" + std::to_string(::getpid()));
    const std::pair<const char*, void (*)(const benchmark::State&)> levels[] = {{"300", Level300}, {"800", Level800}};
    for (const auto& [number, setup] : levels) {
        for (const int threads : {1, 8}) {
            const std::string suffix = std::string("/level:") + number;
            benchmark::RegisterBenchmark(("BM_ExportFrame" + suffix).c_str(), Frame)
                ->Setup(setup)
                ->Threads(threads)
                ->Iterations(50000);
            benchmark::RegisterBenchmark(("BM_ExportFrameBesideExclusive" + suffix).c_str(), FrameBesideWriter)
                ->Setup(setup)
                ->Threads(threads)
                ->Iterations(50000)
                ->UseRealTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    // The engine is destroyed before its folders are removed, and a failure to destroy it becomes
    // exit status 1.
    const int status = engine != 0 && VEX_DestroyEngine(engine) != VEX_S_OK ? 1 : 0;
    fs::remove(ProgramDirectory() / "vexlog.conf");
    fs::remove_all(temp_dir);
    benchmark::Shutdown();
    return status;
}
