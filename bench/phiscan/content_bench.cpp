// The per-part work of the mail text path: the mail HTML analyser and the collector on synthetic
// HTML mails (many links, scripts and styles) with tracing off and on, the word counter on plain
// text, and the substring matcher on adversarial URLs made of runs of lexicon prefixes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ap/trace.h"
#include "fuzz_bases.h"
#include "internal/html/lex_counter.h"
#include "internal/html/lex_substring_matcher.h"
#include "internal/html/mail_html_analyzer.h"

namespace {

// Whole units are appended until the size is reached, so the mail can run over by less than one
// unit, and body and html are left open. Throughput is therefore computed from mail.size(), not
// from the requested size.
std::string HtmlMail(size_t size) {
    const std::string unit =
        "<p>Dear customer, your bank account needs a secure check. Please confirm within 24 hours.</p>\n"
        "<a href=\"http://login.brandx.xq/account?id=1\" onclick=\"track('bank')\">brandx.xq</a>\n"
        "<a href=\"http://other.qq/p?x=secure\">click here</a> <img src=\"http://cdn.qq/i.png\">\n"
        "<script>var u = \"http://brandx.xq.evil.qq/\" + id; s = 'warn bank %41%42';</script>\n"
        "<style>p{color:#fff;background:url(http://cdn.qq/b.png)}</style>\n"
        "<form action=\"http://other.qq/post\"><input type=password></form>\n";
    std::string mail = "<html><body>";
    while (mail.size() < size) mail += unit;
    return mail;
}

// Accepts every kind and keeps nothing: the cost of composing each line.
struct DiscardLogger : ap::TraceLoggerI {
    void Log(const std::string&, ap::TraceKind) override {}
    bool IsEnabled(ap::TraceKind) override { return true; }
};

// The logger is set globally and outlives the benchmark that sets it. Callers switch it off again
// after their loop, or the next benchmark would run traced.
void SetTracing(bool on) {
    if (on)
        ap::set_trace_logger(std::make_shared<DiscardLogger>());
    else
        ap::reset_trace_logger();
}

void BM_MailHtmlAnalyze(benchmark::State& state) {
    // The first argument is in KB: 50 << 10 gives 51200 bytes.
    const std::string mail = HtmlMail(static_cast<size_t>(state.range(0)) << 10);
    // The result is dropped on purpose of order: any work done on first use of the bases happens
    // here, before tracing starts and outside the timed loop.
    fuzzbases::Bases();
    SetTracing(state.range(1) != 0);
    for (auto _ : state) {
        // A new analyser per pass, so nothing collected from one mail carries over to the next.
        // Its construction is part of the measured time.
        ap::MailHtmlAnalyzer analyzer(fuzzbases::Bases(), nullptr);
        analyzer.Analyze(std::make_shared<aptest::MemoryFile>(mail));
        benchmark::DoNotOptimize(analyzer.GetHtmlStats().a_href_orgs.size());
    }
    SetTracing(false);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail.size()));
}
// Each pair is size in KB and tracing off or on, so the 0 and 1 rows of one size differ only by
// the cost of tracing.
BENCHMARK(BM_MailHtmlAnalyze)->ArgNames({"KB", "trace"})->Args({50, 0})->Args({50, 1})->Args({1024, 0})->Args({1024, 1})
    ->Unit(benchmark::kMillisecond);

void BM_Collector(benchmark::State& state) {
    const std::string mail = HtmlMail(static_cast<size_t>(state.range(0)) << 10);
    fuzzbases::Bases();
    SetTracing(state.range(1) != 0);
    for (auto _ : state) {
        ap::HtmlStatsCollector collector;
        // The helper has to set up the collector before the first byte arrives, and EndOfData has
        // to come before the statistics are read.
        ap::HtmlStatsCollector::CreateHelper(collector, fuzzbases::Bases(), "http://page.qq/", {1, 1, 1, 1, 1, 1, 1});
        collector.AppendBytes(mail.data(), mail.size());
        collector.EndOfData();
        benchmark::DoNotOptimize(collector.GetStats().a_href_orgs.size());
    }
    SetTracing(false);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mail.size()));
}
BENCHMARK(BM_Collector)->ArgNames({"KB", "trace"})->Args({50, 0})->Args({50, 1})->Args({1024, 0})->Args({1024, 1})
    ->Unit(benchmark::kMillisecond);

void BM_WordCounter(benchmark::State& state) {
    std::wstring text;
    while (text.size() < (1u << 20)) text += L"Dear customer, your Bank account needs a secure check; warn a b now. ";
    const auto& db = *fuzzbases::Bases().lexicon;
    // The counter is given a pointer to this block, so the block is declared first and outlives
    // it. Both stay in place for all passes, and the block is not cleared between them.
    ap::UrlStats block;
    lex::LexCounter counter(db, {&block, 0x100});
    for (auto _ : state) {
        // Lives across the characters of one pass and starts as false again for the next, so each
        // pass begins outside a word.
        bool in_word = false;
        for (const wchar_t c : text) lex::WordFeed(counter, in_word, c);
        benchmark::DoNotOptimize(block.total);
    }
    // Counts one byte per character, although a wchar_t is wider; read the MB/s as millions of
    // characters.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WordCounter)->Unit(benchmark::kMillisecond);

void BM_SubstringMatcherAdversarialUrl(benchmark::State& state) {
    std::wstring url = L"http://";
    while (url.size() < 2048) url += L"banbabanksecursecusecretwarwa";
    // The loop overshoots: 7 characters plus 71 units of 29 make 2066. Cutting to 2048 fixes the
    // length, so the time per pass always refers to the same number of characters.
    url.resize(2048);
    const auto& db = *fuzzbases::Bases().lexicon;
    for (auto _ : state) {
        // Block and matcher are both new for each URL, so no partial match survives from the
        // previous pass. The same block is passed for both statistics arguments, so whatever is
        // counted through either ends up in one place.
        ap::UrlStats block;
        lex::LexSubstringMatcher matcher(db, block, block);
        for (const wchar_t c : url) matcher.Feed(c);
        benchmark::DoNotOptimize(block.total);
    }
}
BENCHMARK(BM_SubstringMatcherAdversarialUrl)->Unit(benchmark::kMicrosecond);

}  // namespace
