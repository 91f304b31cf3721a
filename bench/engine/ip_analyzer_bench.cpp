// The IP analyzer's IsExternal calls per second over a full map of 10,000 addresses, asked about
// addresses it holds and ones it does not.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "IpAnalyzer.h"

namespace {

VEXIPAddress AddressOf(uint32_t key) {
    return VEXIPAddress{static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                        static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key), 32};
}

void BM_IsExternal(benchmark::State& state) {
    std::mt19937 random(7);
    std::map<uint32_t, uint32_t> counts;
    while (counts.size() < IpAnalyzer::IpAnalyzer::kMaxMapSize) {
        // A long-tailed spread of counts, as a site's senders give.
        counts.emplace(random(), 1 + random() % 1000 / (1 + random() % 50));
    }
    std::vector<uint32_t> stored{static_cast<uint32_t>(counts.size())};
    std::vector<VEXIPAddress> asked;
    for (const auto& [key, count] : counts) {
        stored.push_back(key);
        stored.push_back(count);
        asked.push_back(AddressOf(asked.size() % 2 == 0 ? key : random()));
    }
    IpAnalyzer::IpAnalyzer analyzer(vex_default_allocator());
    if (analyzer.Deserialize(stored.data(), stored.size() * 4) == 0) state.SkipWithError("map not loaded");
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(analyzer.IsExternal(asked[next]));
        next = next + 1 == asked.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IsExternal);

}  // namespace
