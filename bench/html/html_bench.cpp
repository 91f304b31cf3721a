/*
 * Measures text and feature extraction from generated HTML, as throughput and as the number of
 * allocations per page. Page builders produce the input, and a fixture keeps the transcoder, the
 * context and the feature factory that successive runs share. Each run creates an extractor, feeds
 * it the whole page in one call and discards the text it delivers. Running the same page with and
 * without a feature factory separates the cost of the features from that of reading the text. The
 * allocation variants pass a counting allocator through the same path.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "DIdavo/VEXAllocator.h"
#include "Extractor.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/transcode/fake_transcoder.h"

namespace {

// The extractor needs somewhere to deliver text; discarding it here keeps the cost of a consumer
// out of the figures.
int16_t Drop(TExtractor*, const char*, size_t) { return 0; }

// A newsletter-like page of nested tables, styled cells, links and entities, about `bytes` long.
std::string TablePage(size_t bytes) {
    // Rows are added until the page reaches the requested size, and then the closing tags follow,
    // so the result is a little longer than asked for. Row numbers make each item and link differ.
    std::string page = "<html><head><title>Offer</title></head><body bgcolor=\"#ffffff\"><table width=600>";
    for (int row = 0; page.size() < bytes; ++row) {
        page += "<tr><td class=\"c\" style=\"color:#333333;font-size:12px\">Item " + std::to_string(row) +
                " &amp; more</td><td><a href=\"http://shop.example.test/p?id=" + std::to_string(row) +
                "&amp;ref=mail\">Buy now</a></td><td><font color=\"#fefefe\">hidden words</font></td></tr>\n";
    }
    return page + "</table></body></html>";
}

// Writes rules in style blocks of at most 100, each rule naming two selectors, so an argument of
// 10000 gives 100 blocks. Every seventh rule hides its element.
std::string StylePage(int selectors) {
    std::string page = "<html><head>";
    for (int i = 0; i < selectors; i += 100) {
        page += "<style>";
        for (int j = i; j < i + 100 && j < selectors; ++j) {
            // The colour number lies between 100000 and 999999, so it always has the six digits of
            // a full colour value.
            page += ".s" + std::to_string(j) + ", div.t" + std::to_string(j) + " { color: #" +
                    std::to_string(100000 + j % 900000) + "; display: " + (j % 7 == 0 ? "none" : "block") + " }\n";
        }
        page += "</style>";
    }
    page += "</head><body>";
    // The 2000 paragraphs use classes s0, s5 and so on up to s9995. With 10000 rules each of these
    // classes has a matching rule.
    for (int i = 0; i < 2000; ++i) page += "<p class=\"s" + std::to_string(i * 5) + "\">text " + std::to_string(i) + "</p>";
    return page + "</body></html>";
}

// Holds what is set up once and reused for every page. The context pointer comes from the builder,
// so the builder stays alongside it as a member, and the transcoder is declared before the builder
// that receives it.
struct Fixture {
    vextest::FakeTranscoder transcoder;
    vextest::ContextBuilder builder;
    AllocatedObject<Features::IFormatFeaturesFactory> factory;
    dynamic_context_t* context;

    explicit Fixture(const VEXAllocator* allocator)
        : builder(allocator), factory(CreateFormatFeaturesFactory(allocator)) {
        context = builder.Interface(TRANSCODE_INTERFACE_ID, transcoder.as_registered()).get();
    }

    void Run(const VEXAllocator* allocator, const std::string& page, bool features = true) {
        // A null factory is what turns the features off for the text-only runs.
        FeaturesHolder holder{features ? factory.get() : nullptr, allocator};
        TExtractor* e = TExtractor::Create(allocator, context, 22 | TE_OPT_NO_DETECTION, TE_FORMAT_TXT | TE_FORMAT_HTML,
                                           nullptr, &holder);
        e->SetTextHandler(&Drop);
        // This call also destroys the extractor, so e must not be used after it. The feature
        // object left in the holder is released separately, with the allocator recorded next to
        // it.
        TExtractor::ProcessAndDestroy(e, reinterpret_cast<const uint8_t*>(page.data()), page.size());
        AllocatedObject<Features::IHtmlFeatures>::Destroy(holder.html, holder.html_allocator);
    }
};

void Throughput(benchmark::State& state, const std::string& page, bool features = true) {
    Fixture f(vex_get_allocator());
    for (auto _ : state) f.Run(vex_get_allocator(), page, features);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
    // The value is the total over all iterations in units of 1,000,000 bytes, and the rate flag
    // divides it by the elapsed time.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(page.size()) * state.iterations() / 1e6,
                                                benchmark::Counter::kIsRate);
}

void BM_HtmlTablePage1MB(benchmark::State& state) {
    // Static because the library may call this function several times while it settles on an
    // iteration count; the page is then built only once.
    static const std::string page = TablePage(1 << 20);
    Throughput(state, page);
}
BENCHMARK(BM_HtmlTablePage1MB)->Unit(benchmark::kMillisecond);

// The same page without a features object: the text readers alone.
void BM_HtmlTablePage1MBTextOnly(benchmark::State& state) {
    static const std::string page = TablePage(1 << 20);
    Throughput(state, page, false);
}
BENCHMARK(BM_HtmlTablePage1MBTextOnly)->Unit(benchmark::kMillisecond);

void BM_HtmlTenThousandSelectors(benchmark::State& state) {
    static const std::string page = StylePage(10000);
    Throughput(state, page);
}
BENCHMARK(BM_HtmlTenThousandSelectors)->Unit(benchmark::kMillisecond);

// Every block the extractor, the readers and (with features) the feature records take for one
// 20 KB page.
void Allocations(benchmark::State& state, bool features) {
    static const std::string page = TablePage(20 << 10);
    vextest::CountingAllocator counting;
    Fixture f(counting.get());
    // One untimed run first, so that anything allocated only on first use stays out of the counts.
    // The fixture's own allocations are excluded too, because the counters are reset before each
    // measured page.
    f.Run(counting.get(), page, features);  // warm-up
    uint64_t calls = 0;
    for (auto _ : state) {
        counting.ResetCounts();
        f.Run(counting.get(), page, features);
        // Reallocations count like new blocks and frees do not. Only the last iteration's figure
        // is reported, not an average.
        calls = counting.alloc_calls() + counting.realloc_calls();
    }
    state.counters["allocations/page"] = static_cast<double>(calls);
}

void BM_HtmlAllocationsPer20KBPage(benchmark::State& state) { Allocations(state, true); }
BENCHMARK(BM_HtmlAllocationsPer20KBPage)->Unit(benchmark::kMicrosecond);

void BM_HtmlAllocationsPer20KBPageTextOnly(benchmark::State& state) { Allocations(state, false); }
BENCHMARK(BM_HtmlAllocationsPer20KBPageTextOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
