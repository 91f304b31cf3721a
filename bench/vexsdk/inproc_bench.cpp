// The in-process engine over the dist folder's default update: VEX_InitializeInprocMode (the
// update compiled and the base loaded) and one reload of the bases.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "api/engine_table.h"
#include "vexsdk.h"

namespace {

namespace fs = std::filesystem;

fs::path temp_dir;

void Check(VexResultCode code, const char* call) {
    if (code == VEX_S_OK) return;
    std::fprintf(stderr, "%s gave %d\n", call, code);
    std::exit(1);
}

// Deletes the work folder first, so that each engine starts without the files of the one before.
// The options are switched off before the caller initialises the engine.
VexEngineHandle Create() {
    fs::remove_all(temp_dir / "work");
    VexEngineHandle engine = 0;
    Check(VEX_CreateEngine(&engine, 1, (temp_dir / "work").c_str(), (temp_dir / "bases").c_str()), "VEX_CreateEngine");
    for (const VexOption option : {VEX_OPTION_CLOUD, VEX_OPTION_OLMT, VEX_OPTION_PROVIDE_STATISTICS}) {
        Check(VEX_DisableOption(engine, option), "VEX_DisableOption");
    }
    return engine;
}

// The clock runs for VEX_InitializeInprocMode alone. Creating and destroying the engine are
// paused, and each iteration needs a new engine so that it measures a first initialisation.
void Initialize(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const VexEngineHandle engine = Create();
        state.ResumeTiming();
        Check(VEX_InitializeInprocMode(engine), "VEX_InitializeInprocMode");
        state.PauseTiming();
        Check(VEX_DestroyEngine(engine), "VEX_DestroyEngine");
        state.ResumeTiming();
    }
}

// One engine is made and initialised before the loop, so just the reloads are timed.
void Reload(benchmark::State& state) {
    const VexEngineHandle engine = Create();
    Check(VEX_InitializeInprocMode(engine), "VEX_InitializeInprocMode");
    // The loop calls the inner engine directly, not through the C interface. The reference comes
    // from the table's entry for the handle and must not be used after VEX_DestroyEngine.
    vexsdk::InprocEngine& inproc = vexsdk::EngineTable::Instance().Get(engine).GetInprocEngine();
    for (auto _ : state) inproc.ReloadBases();
    Check(VEX_DestroyEngine(engine), "VEX_DestroyEngine");
}

BENCHMARK(Initialize)->Name("BM_InitializeInprocMode/default_update")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Reload)->Name("BM_ReloadBases/default_update")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    temp_dir = fs::temp_directory_path() / ("vexsdk_inproc_bench_" + std::to_string(::getpid()));
    fs::create_directories(temp_dir / "bases");
    // The engine works on a copy, so whatever it writes under its bases folder leaves the dist
    // folder as it was.
    fs::copy(fs::path(VEX_DIST_DIR) / "bases" / "core", temp_dir / "bases" / "core", fs::copy_options::recursive);
    benchmark::RunSpecifiedBenchmarks();
    fs::remove_all(temp_dir);
    benchmark::Shutdown();
    return 0;
}
