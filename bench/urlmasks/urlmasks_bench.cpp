// Load and Build of URL-masks bases as the deterministic engine does them at start-up and after
// every base update: time, peak resident size, and the compact mask trie's bytes per mask. Then
// the per-message road: phishing checks over the Legacy store (a new checker per URL as the
// engine makes them, and one reused checker) with their allocations, and keyword matching.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "um/easy.h"

#include "testing/urlmasks/ufdb.h"
#include "um/database.h"
#include "um/legacy_url_masks.h"

// Every global allocation of the program so far (allocations.cpp).
uint64_t AllocationCount();

namespace {

// The base is written on the first call and kept for the life of the program. Later calls return
// the same object, so its address can serve as part of the key in Factory.
const std::string& UrlBase() {
    static const std::string bytes =
        vextest::urlmasks::WriteBase(R"({"synthetic": {"categories": 300, "black_hashes": 1000000, "black_urls": 100000}})");
    return bytes;
}

// A base of words alone: it asks for no hashes and no URLs, which is why LoadAndBuild must cope
// with a database that has no masks to count.
const std::string& KeywordBase() {
    static const std::string bytes = vextest::urlmasks::WriteBase(R"({"synthetic": {"categories": 300, "words": 100000}})");
    return bytes;
}

// Linux gives ru_maxrss in kilobytes, so 204800 becomes 200 MB. The value is a high-water mark
// that does not fall when memory is freed.
double PeakRssMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Each iteration starts from a new database and destroys it at the closing brace, so the time
// includes the teardown as well as Load and Build.
void LoadAndBuild(benchmark::State& state, const std::string& bytes, uint32_t flags) {
    double trie_bytes_per_mask = 0;
    for (auto _ : state) {
        um::db::URLMasksDatabase db;
        db.AttachMasks(std::make_unique<um::db::mask::LegacyURLMasks>(),
                       std::make_unique<um::db::mask::LegacyURLMasks>());
        // A non-zero Load result stops the test before Build is called. The early return also
        // leaves the counters below unset for a failed case.
        if (db.Load(vextest::urlmasks::Stream(bytes), flags) != 0 || db.Build() != 0) {
            state.SkipWithError("the base did not load");
            return;
        }
        // The cast matches what was attached above: both stores are LegacyURLMasks, and the trie
        // and mask count are read through that type.
        const auto* black = dynamic_cast<const um::db::mask::LegacyURLMasks*>(db.black_masks());
        // Without a trie, or with a mask count of zero, the ratio keeps its starting 0. This
        // avoids a division by zero, and the counter is then left out of the report.
        if (black->mask_trie() && black->mask_count()) {
            // The cast to double comes before the division, so fractions survive: 1,250,000 bytes
            // over 100,000 masks gives 12.5, not 12.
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

// Short and long, with query strings and IP literals; some hit the synthetic masks and hashes.
const std::vector<std::string>& Corpus() {
    // The lambda runs once, when the static is initialised. It makes five URLs for each of 64
    // rounds, 320 in all, and the threads then share the list without changing it.
    static const std::vector<std::string> urls = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 64; ++i) {
            // For i = 13 the product is 102947, which leaves 2947. The operators run left to
            // right, so the next line takes 2947 % 97 = 37 and the host becomes
            // h2947.example37.test.
            const std::string n = std::to_string(i * 7919 % 100000);
            out.push_back("http://h" + n + ".example" + std::to_string(i * 7919 % 100000 % 97) + ".test/p" +
                          std::to_string(i % 13) + "/index.html");
            out.push_back("https://www.shop" + n + ".lan/");
            out.push_back("https://login.bank" + n + ".lan/account/verify?session=" + n +
                          "&redirect=https%3A%2F%2Fwww.bank.lan%2Fhome&lang=EN#top");
            out.push_back("http://192.0." + std::to_string(i % 256) + "." + std::to_string(i * 3 % 256) + ":8080/x");
            // The run of letters grows in steps of 24 from 0 to 144 characters as i % 7 goes from
            // 0 to 6. The upper-case scheme and mixed-case host vary the spelling too.
            out.push_back("HTTP://News.Portal.Lan/" + std::string(static_cast<size_t>(i % 7) * 24, 'a') +
                          "/Article%20" + n + ".htm?utm_source=mail&utm_medium=" + n);
        }
        return out;
    }();
    return urls;
}

// A tenth of the hashes and URLs of UrlBase, with 100 white URLs added.
const std::string& SmallCheckBase() {
    static const std::string bytes = vextest::urlmasks::WriteBase(
        R"({"synthetic": {"categories": 300, "black_hashes": 100000, "black_urls": 10000, "white_urls": 100}})");
    return bytes;
}

// Built once per kind and base; the benchmark's threads only read it.
um::easy::CheckFactoryI& Factory(int kind, const std::string& bytes) {
    // The key holds the address of the base, not its text, so callers must pass a string that
    // outlives the map and keeps its place. Equal text at another address would get a factory of
    // its own.
    static std::map<std::pair<int, const std::string*>, std::shared_ptr<um::easy::CheckFactoryI>> factories;
    // For a new key the subscript inserts an empty pointer, and f refers to that entry, so the
    // assignment below fills the map itself.
    auto& f = factories[{kind, &bytes}];
    if (!f) {
        f = um::easy::CreateCheckFactory(kind, um::easy::Legacy);
        if (f->Load(vextest::urlmasks::Stream(bytes)) != 0 || f->Build() != 0) std::abort();
    }
    return *f;
}

// The factory is shared by the threads of a case, while each thread makes its own checker. With
// fresh set, a checker is made and destroyed inside the timed loop for each URL.
void Checks(benchmark::State& state, um::easy::CheckFactoryI& factory, bool fresh) {
    const auto& urls = Corpus();
    auto reused = factory.CreateUrlChecker();
    // Threads start seven URLs apart, so they do not walk the list in step: thread 14 begins at
    // index 98 of 320.
    size_t i = static_cast<size_t>(state.thread_index()) * 7;
    uint64_t black = 0;
    // Read after the corpus and the reused checker exist, so that their allocations stay out of
    // the figure.
    const uint64_t before = AllocationCount();
    for (auto _ : state) {
        const std::string& url = urls[i++ % urls.size()];
        if (fresh) {
            // The checker is a temporary that lives to the end of this statement, so its
            // construction and destruction are both timed and counted.
            black += factory.CreateUrlChecker()->Check(url).verdict == um::easy::Black;
        } else {
            black += reused->Check(url).verdict == um::easy::Black;
        }
    }
    benchmark::DoNotOptimize(black);
    state.SetItemsProcessed(state.iterations());
    // The count covers the whole process, so with several threads the difference would mix in what
    // the others allocate. With one thread, 3000 allocations over 1000 iterations give 3.
    if (state.threads() == 1) {
        state.counters["allocs_per_check"] =
            static_cast<double>(AllocationCount() - before) / static_cast<double>(state.iterations());
    }
}

// The factories are made here, before Google Benchmark starts any thread of a case.
um::easy::CheckFactoryI& SmallFactory() {
    // The static reference is bound on the first call. Later calls return it without looking into
    // the map in Factory, so the benchmark's threads do not touch that map.
    static auto& f = Factory(um::easy::DAP, SmallCheckBase());
    return f;
}
um::easy::CheckFactoryI& LargeFactory() {
    static auto& f = Factory(um::easy::DAP, UrlBase());
    return f;
}

void BM_Check_100kHashes_10kMasks_NewChecker(benchmark::State& s) { Checks(s, SmallFactory(), true); }
void BM_Check_100kHashes_10kMasks_Reused(benchmark::State& s) { Checks(s, SmallFactory(), false); }
void BM_Check_1MHashes_100kMasks_NewChecker(benchmark::State& s) { Checks(s, LargeFactory(), true); }
void BM_Check_1MHashes_100kMasks_Reused(benchmark::State& s) { Checks(s, LargeFactory(), false); }

// Setup runs before the threads of the case start, so the first build of the factory falls outside
// the measured time. Wall-clock time is used because CPU time would not show threads waiting for
// each other.
BENCHMARK(BM_Check_100kHashes_10kMasks_NewChecker)->Threads(1)->Threads(15)->UseRealTime()
    ->Setup([](const benchmark::State&) { SmallFactory(); });
BENCHMARK(BM_Check_100kHashes_10kMasks_Reused)->Threads(1)->Threads(15)->UseRealTime()
    ->Setup([](const benchmark::State&) { SmallFactory(); });
BENCHMARK(BM_Check_1MHashes_100kMasks_NewChecker)->Threads(1)->Threads(15)->UseRealTime()
    ->Setup([](const benchmark::State&) { LargeFactory(); });
BENCHMARK(BM_Check_1MHashes_100kMasks_Reused)->Threads(1)->Threads(15)->UseRealTime()
    ->Setup([](const benchmark::State&) { LargeFactory(); });

void BM_KeywordMatch_100kKeywords(benchmark::State& state) {
    // Factory is called directly here, without a wrapper and a Setup, because this case runs on
    // one thread. The base is built before the loop and is not timed.
    auto& factory = Factory(um::easy::ParCtl, KeywordBase());
    auto matcher = factory.CreateKeywordMatcher();
    std::string text;
    // Phrases are added until the text reaches 1 MiB, so it may run over by part of a phrase. For
    // i = 5 the word is kw5x595, since 39595 % 1000 = 595.
    for (int i = 0; text.size() < (1u << 20); ++i) {
        text += "the quick brown fox kw" + std::to_string(i % 1000) + "x" + std::to_string(i * 7919 % 1000) +
                " jumps over the lazy dog, ";
    }
    size_t found = 0;
    for (auto _ : state) {
        found += matcher->Match(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size())).size();
    }
    benchmark::DoNotOptimize(found);
    // The actual length is used, not the nominal 1 MiB, so the rate takes in the overrun of the
    // last phrase.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KeywordMatch_100kKeywords)->Unit(benchmark::kMillisecond);

}  // namespace
