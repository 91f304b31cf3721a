// Keeps `make bench` honest before the first component benchmark exists.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

static void BM_MemcpyKiB(benchmark::State& state) {
    std::vector<char> from(1024, 'x'), to(1024);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_MemcpyKiB);
