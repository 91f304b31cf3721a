// What every scan pays before the checks: the message's self-contained copy with its MD5, for
// messages of 10 KiB, 1 MiB and 20 MiB held in memory and read from a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "message.h"

namespace {

namespace fs = std::filesystem;

std::string Content(size_t size) {
    std::string text = "Subject: bench\r\n\r\n";
    while (text.size() < size) text += "All work and no play makes a long message body. ";
    text.resize(size);
    return text;
}

void MemoryMessage(benchmark::State& state) {
    vexsdk::MemoryMessage message(Content(static_cast<size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(message.MakeScanInfo(nullptr));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void FileMessage(benchmark::State& state) {
    const fs::path path = fs::temp_directory_path() / ("vexsdk_scan_info_" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << Content(static_cast<size_t>(state.range(0)));
    vexsdk::FileMessage message(path.string(), "");
    for (auto _ : state) benchmark::DoNotOptimize(message.MakeScanInfo(nullptr));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    fs::remove(path);
}

BENCHMARK(MemoryMessage)->Name("BM_MakeScanInfo/memory")->Arg(10 << 10)->Arg(1 << 20)->Arg(20 << 20);
BENCHMARK(FileMessage)->Name("BM_MakeScanInfo/file")->Arg(10 << 10)->Arg(1 << 20)->Arg(20 << 20);

}  // namespace
