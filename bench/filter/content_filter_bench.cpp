// The content filter's run per message and the content digests, over a base of 10,000 terms in
// 100 categories and 1,000 samples built with the real processor.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ContentDigests.h"
#include "ContentFilter.h"
#include "testing/engine/counting_allocator.h"
#include "testing/filterbase/filter_base_builder.h"

namespace {

using vextest::FilterWord;
using vextest::FilterWords;

// Builds a filter base in a temporary folder, opens it with a counting allocator and shares it
// between the benchmarks, so building is paid once. One benchmark runs the filter repeatedly over
// the same message with a reused result and reports allocations and words per second; the other
// makes content digests of a 4 KiB text. The destructor closes the filter before it removes the
// folder that holds its file.
struct Base {
    vextest::CodepageContext codepages;
    std::filesystem::path dir;
    vextest::CountingAllocator allocator;
    ContentFilter* filter = nullptr;

    Base() {
        char pattern[] = "/tmp/vex_filter_bench_XXXXXX";
        dir = mkdtemp(pattern);
        vextest::FilterBaseLayout layout;
        for (int c = 0; c < 100; ++c) {
            vextest::FilterBaseLayout::Category category;
            category.path = "c" + std::to_string(c);
            layout.categories.push_back(category);
        }
        for (int t = 0; t < 10000; ++t) {
            // Even numbers give one-word terms and odd ones two-word phrases: term 3 is word 3
            // followed by word 4. The last field runs from 1 to 50.
            const std::string text = t % 2 == 0 ? FilterWord(t) : FilterWord(t) + " " + FilterWord(t + 1);
            layout.terms.push_back({"c" + std::to_string(t % 100), text, 0x0F30, static_cast<uint8_t>(1 + t % 50)});
        }
        // Each sample starts 7 words after the one before but spans 40, so neighbouring samples
        // share much of their text.
        for (int s = 0; s < 1000; ++s) layout.samples.push_back({"c" + std::to_string(s % 100), "", FilterWords(s * 7, s * 7 + 40)});
        const FilterDbOwner owner = codepages.Owner();
        vextest::BuildFilterBase(dir / "db.fs", layout, owner);
        filter = filter_open(allocator, &owner, (dir / "db.fs").c_str());
    }
    ~Base() {
        filter_close(filter);
        std::filesystem::remove_all(dir);
    }
};

Base& SharedBase() {
    static Base base;
    return base;
}

// The word's syllables in Cyrillic letters: two-byte UTF-8 characters all through.
std::string CyrillicWord(int i) {
    static const char* const kSyllables[] = {"ка", "ро", "ми", "те", "су", "ло", "ве", "па", "ди", "го"};
    std::string w = "зу";
    // Takes the digits from the last to the first: 31 gives "зу", then "ро" for 1 and "те" for 3.
    // Zero gives the bare "зу".
    for (int k = i; k > 0; k /= 10) w += kSyllables[k % 10];
    return w;
}

// Argument 0: Latin words, a few dozen of them terms; 1: the same words in Cyrillic letters.
void BM_FilterProcess(benchmark::State& state) {
    Base& base = SharedBase();
    // About 300 words: a few dozen terms, the rest unknown words.
    std::string body;
    for (int i = 0; i < 300; ++i) {
        // Every fifth word lies in the term range, the highest being 295 * 31 = 9145. Of these 60,
        // the 30 even ones are terms by themselves; the odd ones begin phrases whose second word
        // does not follow. The others start at 20001, past all terms.
        const int word = i % 5 == 0 ? i * 31 : 20000 + i;
        body += (state.range(0) == 0 ? FilterWord(word) : CyrillicWord(word)) + " ";
    }
    const std::string subject = "Offer of the day";
    const TextPart s{subject.data(), subject.size(), nullptr, 0};
    const TextPart b{body.data(), body.size(), nullptr, 0};
    // The first call gets no result and returns one. The ten calls after it reuse that result, so
    // that buffers can grow to size before counting starts.
    ContentFilterResult* result = filter_process(base.filter, &s, &b, nullptr, 0);
    for (int i = 0; i < 10; ++i) filter_process(base.filter, &s, &b, result, 0);
    // Has to come after the warm-up, or its allocations would be spread over the timed runs.
    base.allocator.ResetCounts();
    for (auto _ : state) {
        filter_process(base.filter, &s, &b, result, 0);
        benchmark::DoNotOptimize(result->count);
    }
    state.counters["alloc_calls_per_run"] = benchmark::Counter(
        static_cast<double>(base.allocator.alloc_calls() + base.allocator.realloc_calls()) /
        static_cast<double>(state.iterations()));
    state.counters["reached"] = static_cast<double>(result->count);
    // The word count is that of the last run; it can be multiplied by the iterations because each
    // run sees the same text.
    state.counters["words_per_second"] = benchmark::Counter(
        static_cast<double>(base.filter->text->WordCount()) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations());
    filter_result_free(result);
}
BENCHMARK(BM_FilterProcess)->ArgName("cyrillic")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_NormalizeText(benchmark::State& state) {
    Base& base = SharedBase();
    std::string body;
    // Goes round 400 different words until the text is long enough; the resize then cuts it to
    // exactly 4096 bytes, possibly within a word.
    for (int i = 0; body.size() < 4096; ++i) body += FilterWord(i % 400) + " ";
    body.resize(4096);
    ContentDigest records[2];
    for (auto _ : state) {
        benchmark::DoNotOptimize(NormalizeText(base.filter, "", 0, body.data(), body.size(), 6, records, 2));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_NormalizeText)->Unit(benchmark::kMicrosecond);

}  // namespace
