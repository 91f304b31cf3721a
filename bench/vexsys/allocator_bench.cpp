/*
 * Times an allocate and free pair through the default VEXAllocator and the same pair on the C
 * heap, with equal sizes and thread counts so that the rows compare one to one.
 */
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "DIdavo/VEXAllocator.h"

namespace {

// The wrappers' one indirect call against the C heap directly, per block size.
void BM_VEXMallocFree(benchmark::State& state) {
    const VEXAllocator* alloc = vex_default_allocator();
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* block = VEXMalloc(alloc, size);
        // Keeps the compiler from removing the otherwise unused pair.
        benchmark::DoNotOptimize(block);
        VEXFree(alloc, block);
    }
}
// Sizes 16, 64, 256, 1024 and 4096, each with one and with eight threads.
BENCHMARK(BM_VEXMallocFree)->RangeMultiplier(4)->Range(16, 4096)->Threads(1)->Threads(8);

void BM_MallocFree(benchmark::State& state) {
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}
BENCHMARK(BM_MallocFree)->RangeMultiplier(4)->Range(16, 4096)->Threads(1)->Threads(8);

}  // namespace
