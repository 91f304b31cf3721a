// Scans through the shipped library and its C header: synchronous scans from 1, 8 and 16 caller
// threads against the fake instant engine and against the default bases, the cost of the eight
// user lists, the time from VEX_ScanMessageAsync to the callback, and a scan at trace levels 300
// and 800. The fake engine runs in a child process whose library path puts the fake loader first.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "vexsdk.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set by the parent for the child alone. main reads it to tell which of the two roles the process
// has.
constexpr char kEngineVariable[] = "VEX_BENCH_SCAN_ENGINE";

fs::path temp_dir;
VexEngineHandle engine = 0;
std::string message_text;

// The defaulted comparison covers both fields, so a change of trace level or of list size makes
// Use build a new engine.
struct EngineConfig {
    std::string level = "err";  // 300
    int list_items = 0;
    bool operator==(const EngineConfig&) const = default;
};
EngineConfig current;
// Needed because current starts out equal to the default configuration. Without this flag the
// first Use({}) would take it for a match and leave engine at 0.
bool created = false;

fs::path ProgramDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void Check(VexResultCode code, const char* call) {
    if (code == VEX_S_OK) return;
    std::fprintf(stderr, "%s gave %d\n", call, code);
    std::exit(1);
}

// Gives a distinct entry for each pair of type and number, in the form the list type calls for: an
// address, a mailbox, a zone or a phrase.
std::string ListItem(uint32_t type, int i) {
    const std::string n = std::to_string(i);
    switch (type) {
        case VEX_LIST_WHITE_IP:
        case VEX_LIST_BLACK_IP:
            // The number is spread over the last two octets: 1000 gives 3 and 232. This stays in
            // range up to 65535, well above the largest list of 10000 items.
            return "10." + std::to_string(type) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        case VEX_LIST_WHITE_EMAIL:
        case VEX_LIST_BLACK_EMAIL:
            return "user" + n + "@list" + std::to_string(type) + ".example";
        case VEX_LIST_BLACK_SUR:
        case VEX_LIST_BLACK_DNS:
            return "zone" + n + ".list" + std::to_string(type) + ".example";
        default:
            return "phrase number " + n + " of list " + std::to_string(type);
    }
}

// An initialised engine of the configuration, made afresh when it changes; nothing asks DNS.
void Use(const EngineConfig& config) {
    if (created && config == current) return;
    // The old engine must be gone before its work and trace folders are deleted below.
    if (engine != 0) Check(VEX_DestroyEngine(engine), "VEX_DestroyEngine");
    engine = 0;
    fs::remove_all(temp_dir / "work");
    fs::remove_all(temp_dir / "trace");
    fs::create_directories(temp_dir / "trace");
    std::ofstream(ProgramDirectory() / "vexlog.conf")
        << "<?xml version=\"1.0\"?>\n<Logging>\n  <Dir>" << (temp_dir / "trace").string() << "</Dir>\n  <Level>"
        << config.level << "</Level>\n  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n"
        << "  <WriteToSyslog>no</WriteToSyslog>\n</Logging>\n";
    Check(VEX_CreateEngine(&engine, 1, (temp_dir / "work").c_str(), (temp_dir / "bases").c_str()), "VEX_CreateEngine");
    for (const VexOption option : {VEX_OPTION_CLOUD, VEX_OPTION_OLMT, VEX_OPTION_PROVIDE_STATISTICS, VEX_OPTION_DMARC,
                                   VEX_OPTION_DNS_HEURISTIC, VEX_OPTION_LISTS}) {
        Check(VEX_DisableOption(engine, option), "VEX_DisableOption");
    }
    // Fills the eight list types, numbered 0 to 7, before the engine is initialised. With 10000
    // items per type that makes 80,000 calls, all of them outside the timed loop.
    for (uint32_t type = 0; type < 8; ++type) {
        for (int i = 0; i < config.list_items; ++i) Check(VEX_AddToList(engine, type, ListItem(type, i).c_str()), "VEX_AddToList");
    }
    Check(VEX_InitializeInprocMode(engine), "VEX_InitializeInprocMode");
    // Reached only when each call above has succeeded, since Check ends the program otherwise.
    current = config;
    created = true;
}

void SyncScans(benchmark::State& state, const EngineConfig& config) {
    // Thread 0 sets up the engine for all. The others first read the handle inside the loop, and
    // Google Benchmark lets no thread into its loop until all have reached it.
    if (state.thread_index() == 0) Use(config);
    // Each thread scans a message handle of its own, prepared once, so preparing it is not part of
    // the scan time.
    VexMessageHandle message = 0;
    Check(VEX_PrepareMessage(&message, message_text.data(), message_text.size()), "VEX_PrepareMessage");
    for (auto _ : state) {
        if (VEX_ScanMessage(engine, message, nullptr) == VEX_STATUS_ERROR) state.SkipWithError("scan failed");
    }
    VEX_DestroyMessage(message);
    state.SetItemsProcessed(state.iterations());
}

// Lives on the stack of AsyncToCallback for one scan. The mutex guards both called and at.
struct Latch {
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    Clock::time_point at;
};

void OnScanned(VexScanId, VexScanStatus, VexCheckResultHandle, void* data) {
    auto& latch = *static_cast<Latch*>(data);
    std::lock_guard lock(latch.mutex);
    // The time is taken inside the callback, so the waiting thread's own wake-up delay is not
    // measured.
    latch.at = Clock::now();
    latch.called = true;
    // Sent with the mutex still held, so the waiter cannot go on and end the latch's life while
    // notify_all is running.
    latch.done.notify_all();
}

// Microseconds from the call to the start of the callback, one scan at a time.
void AsyncToCallback(benchmark::State& state) {
    Use({});
    VexMessageHandle message = 0;
    Check(VEX_PrepareMessage(&message, message_text.data(), message_text.size()), "VEX_PrepareMessage");
    for (auto _ : state) {
        Latch latch;
        const Clock::time_point start = Clock::now();
        Check(VEX_ScanMessageAsync(engine, message, OnScanned, nullptr, &latch), "VEX_ScanMessageAsync");
        std::unique_lock lock(latch.mutex);
        // The predicate covers a callback that ran before this wait began: called is already true,
        // and the wait returns at once.
        latch.done.wait(lock, [&] { return latch.called; });
        // The value is in seconds, as manual timing expects: 250 microseconds are passed as
        // 0.00025. The case must be registered with UseManualTime for it to count.
        state.SetIterationTime(std::chrono::duration<double>(latch.at - start).count());
        lock.unlock();
        // Finishes one scan before the next begins. With manual timing, this wait does not enter
        // the reported figure.
        VEX_WaitAllAsyncScans(engine);
    }
    VEX_DestroyMessage(message);
}

void RegisterScans(const std::string& engine_name) {
    for (const int threads : {1, 8, 16}) {
        benchmark::RegisterBenchmark(("BM_SyncScans/engine:" + engine_name).c_str(),
                                     [](benchmark::State& state) { SyncScans(state, {}); })
            ->Threads(threads)
            ->UseRealTime();
    }
}

void RegisterBases() {
    RegisterScans("bases");
    // The case with 0 items equals the default configuration, so it can go on with the engine of
    // the plain scans before it. Each larger size needs a new engine.
    for (const int items : {0, 100, 1000, 10000}) {
        // items is captured by value because the lambda runs later, from RunSpecifiedBenchmarks,
        // when this loop is over.
        benchmark::RegisterBenchmark(("BM_SyncScanUserLists/items_per_type:" + std::to_string(items)).c_str(),
                                     [items](benchmark::State& state) { SyncScans(state, {"err", items}); })
            ->UseRealTime();
    }
    for (const auto& [number, level] : {std::pair<const char*, const char*>{"300", "err"}, {"800", "dbg"}}) {
        const std::string name = std::string("BM_SyncScanTraceLevel/level:") + number;
        const std::string text = level;
        benchmark::RegisterBenchmark(name.c_str(), [text](benchmark::State& state) { SyncScans(state, {text, 0}); })
            ->UseRealTime();
    }
}

void RegisterFake() {
    RegisterScans("fake");
    benchmark::RegisterBenchmark("BM_AsyncScanToCallback/engine:fake", AsyncToCallback)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

// Runs this program again on the fake engine and waits for it.
int RunFakeChild(char** argv) {
    // The program is started anew and not just forked, because the dynamic loader reads
    // LD_LIBRARY_PATH when a program starts.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv(kEngineVariable, "fake", 1);
        ::setenv("LD_LIBRARY_PATH", VEX_FAKE_LOADER_DIR, 1);
        ::execv("/proc/self/exe", argv);
        // Reached only if execv fails. _Exit skips the exit handlers and buffered output copied
        // from the parent, and 127 makes the parent stop with an error.
        std::_Exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return 1;
    // A child ended by a signal has no exit code of its own and is reported as 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* kind = std::getenv(kEngineVariable);
    const bool fake = kind != nullptr && std::string(kind) == "fake";
    if (!fake) {
        // Writes out buffered text before the child prints, so that the output stays in order.
        std::fflush(stdout);
        // The child runs to its end first, so the two processes do not use the settings file
        // beside the program at the same time. It gets argv before Initialize removes the
        // benchmark flags, and so obeys the same ones.
        if (RunFakeChild(argv) != 0) return 1;
    }
    benchmark::Initialize(&argc, argv);
    // The process id keeps the folders of parent and child apart.
    temp_dir = fs::temp_directory_path() / ("vexsdk_scan_bench_" + std::to_string(::getpid()));
    fs::create_directories(temp_dir / "bases");
    fs::copy(fs::path(VEX_DIST_DIR) / "bases" / "core", temp_dir / "bases" / "core", fs::copy_options::recursive);
    std::ifstream sample(fs::path(VEX_DEMO_DIR) / "clean.eml", std::ios::binary);
    std::ostringstream text;
    text << sample.rdbuf();
    // The sample is read once, in binary mode so its line endings are kept, and it stays unchanged
    // while the scanning threads read it.
    message_text = text.str();
    if (fake) {
        RegisterFake();
    } else {
        RegisterBases();
    }
    benchmark::RunSpecifiedBenchmarks();
    // The engine is destroyed before its settings and folders are removed, and a failure here
    // becomes the exit status, which the parent sees when this is the child.
    const int status = engine != 0 && VEX_DestroyEngine(engine) != VEX_S_OK ? 1 : 0;
    fs::remove(ProgramDirectory() / "vexlog.conf");
    fs::remove_all(temp_dir);
    benchmark::Shutdown();
    return status;
}
