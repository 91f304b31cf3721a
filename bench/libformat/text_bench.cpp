/*
 * Times word splitting and whole-text extraction over about a megabyte of generated mail text. The
 * splitter's set-up and its scanning are measured apart, so that the cost of Init does not hide in
 * the throughput figure. The last benchmark sends the same text through a complete TExtractor,
 * with a fake transcoder and a handler that discards the output.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "Extractor.h"
#include "WordSplitter.h"
#include "testing/engine/context_builder.h"
#include "testing/transcode/fake_transcoder.h"

namespace {

// About 1 MB of mail-like text with a link every few lines.
std::string MailText() {
    std::string text;
    int i = 0;
    // The size is tested before a whole message is added, so the text ends slightly above
    // 1,048,576 bytes.
    while (text.size() < (1u << 20)) {
        text += "Dear customer, your order number " + std::to_string(i) + " has shipped, see ";
        text += (i % 3 == 0) ? "http://shop.example.com/track?id=" + std::to_string(i) + ". " : "the attached note. ";
        // The 0xE9 bytes are latin-1 letters outside ASCII and take two bytes each in UTF-8, so
        // the conversion has something to change.
        text += "Regards,\r\nthe team \xE9t\xE9\r\n";
        ++i;
    }
    return text;
}

void BM_WordSplitterInit(benchmark::State& state) {
    for (auto _ : state) {
        // Construction and destruction fall inside the loop and are part of the figure.
        WordSplitter splitter(vex_get_allocator());
        splitter.Init(vex_get_allocator(), static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(splitter.Results().size());
    }
}
BENCHMARK(BM_WordSplitterInit)->Arg(0)->Arg(1);

void BM_WordSplitterSplit(benchmark::State& state) {
    const std::string text = MailText();
    WordSplitter splitter(vex_get_allocator());
    splitter.Init(vex_get_allocator(), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        splitter.Split(text.data(), text.size());
        benchmark::DoNotOptimize(splitter.Results().size());
        // Cleared within the timed loop, so that no pass starts with the words of the one before.
        splitter.Results().Clear();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WordSplitterSplit)->Arg(0)->Arg(1);

int16_t Drop(TExtractor*, const char*, size_t) { return 0; }

// Plain text converted from latin-1 to UTF-8 with links marked, as the content filter asks.
void BM_PlainTextWithConversion(benchmark::State& state) {
    const std::string text = MailText();
    vextest::FakeTranscoder transcoder;
    vextest::ContextBuilder builder;
    // The context is held by plain pointer, so builder and transcoder must outlive the loop.
    dynamic_context_t* context = builder.Interface(TRANSCODE_INTERFACE_ID, transcoder.as_registered()).get();
    for (auto _ : state) {
        TExtractor* e = TExtractor::Create(vex_get_allocator(), context,
                                           TE_OPT_CONVERT | TE_OPT_UTF8_OUTPUT | TE_OPT_ONE_STEP | 5, TE_FORMAT_TXT,
                                           nullptr, nullptr);
        e->SetTextHandler(&Drop);
        e->Process(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        TExtractor::ProcessAndDestroy(e, nullptr, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PlainTextWithConversion);

}  // namespace
