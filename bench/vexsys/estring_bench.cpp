/*
 * Measures how TEString grows when text is appended in small pieces. The string gets its memory
 * from an allocator that forwards to the C heap and counts reallocations, and the benchmark
 * reports that count beside the throughput.
 */
#include <atomic>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "DIdavo/EString.h"

namespace {

std::atomic<long> g_reallocs{0};

void* Alloc(void*, size_t size) { return std::malloc(size); }
void* Realloc(void*, void* block, size_t size) {
    g_reallocs.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(block, size);
}
void Free(void*, void* block) { std::free(block); }
const VEXAllocator kCountingHeap = {Alloc, Realloc, Free, nullptr};

// Building a 1 MB text from fragments of one size; doubling keeps the reallocations logarithmic.
void BM_TEStringAppend1MB(benchmark::State& state) {
    const int64_t chunk = state.range(0);
    const int64_t total = 1 << 20;
    std::string bytes(static_cast<size_t>(chunk), 'p');
    long reallocs = 0;
    for (auto _ : state) {
        // The counter is never reset, so each iteration takes the difference from its own start.
        long before = g_reallocs.load(std::memory_order_relaxed);
        TEString<char> text(&kCountingHeap);
        // The registered sizes all divide 1 << 20, so the text ends at exactly 1 MB; 64-byte
        // pieces take 16384 appends.
        for (int64_t done = 0; done < total; done += chunk) text.Append(bytes.data(), chunk);
        benchmark::DoNotOptimize(text.Data());
        reallocs = g_reallocs.load(std::memory_order_relaxed) - before;
    }
    state.counters["reallocs"] = static_cast<double>(reallocs);
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_TEStringAppend1MB)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
