// Load and Build of URL-masks bases as the deterministic engine does them at start-up and after
// every base update: time, peak resident size, and the compact mask trie's bytes per mask.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "testing/urlmasks/ufdb.h"
#include "um/database.h"
#include "um/legacy_url_masks.h"

namespace {

const std::string& UrlBase() {
    static const std::string bytes =
        vextest::urlmasks::WriteBase(R"({"synthetic": {"categories": 300, "black_hashes": 1000000, "black_urls": 100000}})");
    return bytes;
}

const std::string& KeywordBase() {
    static const std::string bytes = vextest::urlmasks::WriteBase(R"({"synthetic": {"categories": 300, "words": 100000}})");
    return bytes;
}

double PeakRssMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void LoadAndBuild(benchmark::State& state, const std::string& bytes, uint32_t flags) {
    double trie_bytes_per_mask = 0;
    for (auto _ : state) {
        um::db::URLMasksDatabase db;
        db.AttachMasks(std::make_unique<um::db::mask::LegacyURLMasks>(),
                       std::make_unique<um::db::mask::LegacyURLMasks>());
        if (db.Load(vextest::urlmasks::Stream(bytes), flags) != 0 || db.Build() != 0) {
            state.SkipWithError("the base did not load");
            return;
        }
        const auto* black = dynamic_cast<const um::db::mask::LegacyURLMasks*>(db.black_masks());
        if (black->mask_trie() && black->mask_count()) {
            trie_bytes_per_mask = static_cast<double>(black->mask_trie()->size()) / black->mask_count();
        }
        benchmark::DoNotOptimize(db.black_url_hashes().hashes().data());
    }
    state.counters["peak_rss_MB"] = PeakRssMegabytes();
    if (trie_bytes_per_mask > 0) state.counters["trie_bytes_per_mask"] = trie_bytes_per_mask;
}

void BM_LoadBuild_1MHashes_100kMasks(benchmark::State& state) { LoadAndBuild(state, UrlBase(), 1); }
void BM_LoadBuild_100kKeywords(benchmark::State& state) { LoadAndBuild(state, KeywordBase(), 3); }

// The peak is the process's: the smaller case runs first, so each line's peak is its own case's.
BENCHMARK(BM_LoadBuild_100kKeywords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBuild_1MHashes_100kMasks)->Unit(benchmark::kMillisecond);

}  // namespace
