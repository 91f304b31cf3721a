// The cost of one export frame (lock, handle lookup, call and result lines) through the shipped
// library: VEX_IsOptionEnabled at trace levels 300 (lines filtered out) and 800 (lines written), from
// 1 and 8 threads, and the same while another thread takes the lock exclusively every 100 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "vexsdk.h"

namespace {

namespace fs = std::filesystem;

VexEngineHandle engine = 0;

void Frame(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(VEX_IsOptionEnabled(engine, VEX_OPTION_HEURISTIC));
}

// An exclusive export every 100 ms for as long as the benchmark runs.
void FrameBesideWriter(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread writer;
    if (state.thread_index() == 0) {
        writer = std::thread([&] {
            std::unique_lock lock(mutex);
            while (!wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; })) {
                VEX_SetProxySettings(engine, "proxy", 3128, nullptr, nullptr, VEX_PROXY_AUTH_AUTO);
            }
        });
    }
    Frame(state);
    if (writer.joinable()) {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
        writer.join();
    }
}

fs::path ProgramDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void WriteSettings(const fs::path& trace_dir, const char* level) {
    std::ofstream(ProgramDirectory() / "vexlog.conf")
        << "<?xml version=\"1.0\"?>\n<Logging>\n  <Dir>" << trace_dir.string() << "</Dir>\n  <Level>" << level
        << "</Level>\n  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n"
        << "</Logging>\n";
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const fs::path temp = fs::temp_directory_path() / ("vexsdk_bench_" + std::to_string(::getpid()));
    fs::create_directories(temp / "trace");
    const std::pair<const char*, const char*> levels[] = {{"300", "err"}, {"800", "dbg"}};
    int status = 0;
    for (const auto& [number, word] : levels) {
        WriteSettings(temp / "trace", word);
        if (VEX_CreateEngine(&engine, 1, (temp / "work").c_str(), (temp / "bases").c_str()) != VEX_S_OK) {
            status = 1;
            break;
        }
        for (const int threads : {1, 8}) {
            const std::string suffix = std::string("/level:") + number;
            benchmark::RegisterBenchmark(("BM_ExportFrame" + suffix).c_str(), Frame)->Threads(threads)->Iterations(50000);
            benchmark::RegisterBenchmark(("BM_ExportFrameBesideExclusive" + suffix).c_str(), FrameBesideWriter)
                ->Threads(threads)
                ->Iterations(50000)
                ->UseRealTime();
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::ClearRegisteredBenchmarks();
        VEX_DestroyEngine(engine);
        fs::remove_all(temp / "trace");
        fs::create_directories(temp / "trace");
    }
    fs::remove(ProgramDirectory() / "vexlog.conf");
    fs::remove_all(temp);
    benchmark::Shutdown();
    return status;
}
