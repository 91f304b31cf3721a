// What a base compilation of the default update costs besides the engine's own compile: reading
// the update's plug-in list, comparing its libraries with the library folder (the dist folder,
// where every one is identical), writing the plug-in information into the compiled base, and
// putting the base in place.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "BaseCompile.h"
#include "DIdavo/vex_log.h"
#include "PluginsInformation.h"

namespace {

const std::string kDist = VEX_DIST_DIR;
const std::string kUpdate = kDist + "/bases/core";

void Quiet() {
    vex_set_log_level(VEX_LOG_QUIET);
    // Mapped for good: the comparison then opens an already mapped library, as in a host that has
    // its bases loaded.
    dlopen((kDist + "/transcode-6-1-1-27").c_str(), RTLD_NOW | RTLD_NODELETE);
}

void BM_ReadPluginList(benchmark::State& state) {
    Quiet();
    for (auto _ : state) {
        dwc::VexPluginsInformation info(vex_default_allocator());
        benchmark::DoNotOptimize(ReadPluginsInformationFromUpdate(vex_default_allocator(), kUpdate.c_str(), &info));
    }
}
BENCHMARK(BM_ReadPluginList);

void BM_CompareLibraries(benchmark::State& state) {
    Quiet();
    dwc::VexPluginsInformation info(vex_default_allocator());
    ReadPluginsInformationFromUpdate(vex_default_allocator(), kUpdate.c_str(), &info);
    for (auto _ : state) {
        dwc::VexPluginsInformation to_copy(vex_default_allocator());
        CompareDllVersion(vex_default_allocator(), info, kDist.c_str(), &to_copy);
        benchmark::DoNotOptimize(to_copy.size());
    }
}
BENCHMARK(BM_CompareLibraries)->Unit(benchmark::kMillisecond);

// The plug-in information written into a compiled base, then the base renamed into place.
void BM_WriteInformationAndReplace(benchmark::State& state) {
    Quiet();
    dwc::VexPluginsInformation info(vex_default_allocator());
    ReadPluginsInformationFromUpdate(vex_default_allocator(), kUpdate.c_str(), &info);
    ReplaceWorkingDirInDllInfo(vex_default_allocator(), &info, kDist.c_str());
    char folder[] = "/tmp/vex-compile-bench-XXXXXX";
    const std::string dir = mkdtemp(folder);
    const std::string temporary = dir + "/vexdb.fs.tmp", base = dir + "/vexdb.fs";
    const std::string copy = "cp " + std::string(VEX_DEFAULT_BASE) + " ";
    for (auto _ : state) {
        state.PauseTiming();
        std::system((copy + temporary).c_str());
        state.ResumeTiming();
        SavePluginsInformationToFStorage(vex_default_allocator(), temporary.c_str(), info);
        ReplaceBase(vex_default_allocator(), temporary.c_str(), base.c_str());
    }
    std::remove(base.c_str());
    rmdir(dir.c_str());
}
BENCHMARK(BM_WriteInformationAndReplace)->Unit(benchmark::kMillisecond);

}  // namespace
