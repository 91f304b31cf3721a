// The code-point URL normaliser over 10,000 generated URLs (short, 256-byte and 2 KB ones, with
// international hosts and escapes): URLs per second for forms 0 and 1, and heap allocations per
// call, counted by a malloc of this program's own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <clocale>
#include <locale>
#include <random>
#include <string>
#include <vector>

#include "normalizer.h"

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

namespace {
// Counts for all threads, and relaxed order is enough because only the total is used. It is
// initialised at compile time, so allocations made before main can already add to it.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Passes the request on to glibc's own entry point, as calling malloc here would recurse.
extern "C" void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}

namespace {

using namespace netweave::url;

// The fixed seed gives the same 10,000 URLs on each run.
std::vector<CodePointBuffer> MakeUrls() {
    std::mt19937 rng(1);
    const std::vector<std::string> hosts = {"www.Example.xy", "bücher.xy", "почта.рф", "a.b.c.xy", "0x7f.1"};
    const std::vector<std::string> pieces = {"seg", "%41b", "%c3%a9", "x+y", "..", ".", "Z"};
    std::vector<CodePointBuffer> urls;
    for (int i = 0; i < 10000; ++i) {
        // Lengths go round in threes: index 0 aims at 30 bytes, 1 at 256 and 2 at 2048. These are
        // UTF-8 bytes, and a URL can pass its target by up to 15: 6 from the last piece and 9 from
        // the ending.
        const size_t target = i % 3 == 0 ? 30 : i % 3 == 1 ? 256 : 2048;
        std::string url = "http://" + hosts[rng() % hosts.size()];
        while (url.size() < target) url += "/" + pieces[rng() % pieces.size()];
        url += "?q=%20a#f";
        CodePointBuffer points;
        // Decoded here, ahead of timing, because the normaliser is handed code points.
        DecodeUtf8ToCodePoints(reinterpret_cast<const uint8_t*>(url.data()),
                               reinterpret_cast<const uint8_t*>(url.data() + url.size()), points, 0);
        urls.push_back(std::move(points));
    }
    return urls;
}

const std::vector<CodePointBuffer>& Urls() {
    static const std::vector<CodePointBuffer> urls = [] {
        // The locale is set before the tables are started and the URLs are made. The constructor
        // throws if the system has no C.UTF-8 locale.
        std::locale::global(std::locale("C.UTF-8"));
        std::setlocale(LC_ALL, "C.UTF-8");
        UrlTablesStartup();
        return MakeUrls();
    }();
    return urls;
}

void BM_Normalize(benchmark::State& state, int form, NormalizeFlags flags) {
    const auto& urls = Urls();
    UrlNormalizer normalizer(nullptr);
    oxa::string_t out;
    size_t next = 0;
    // Read after Urls() has returned, so the allocations that build the URLs are not charged to
    // the calls.
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        const CodePointBuffer& url = urls[next];
        normalizer.Normalize8({url.data(), url.size()}, out, form, flags);
        benchmark::DoNotOptimize(out.data());
        // Starts over after the last URL, as a run may take more iterations than there are URLs.
        // The lengths alternate, so even a short run sees all three.
        if (++next == urls.size()) next = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // The difference covers the whole process during the loop, divided by the number of calls; it
    // may be a fraction.
    state.counters["allocations_per_call"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
// The last two values become form and flags. The two runs differ in both, so a gap between them is
// not due to the form alone.
BENCHMARK_CAPTURE(BM_Normalize, form0, 0, 0x607FF);
BENCHMARK_CAPTURE(BM_Normalize, form1, 1, 0x08BFF);

}  // namespace
