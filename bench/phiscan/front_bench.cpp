// Throughput of the anti-phishing front end: bytes through the UTF-8 decoder, the detector, the HTML
// reader and the script-unstripping handler into a null consumer; and data-URL base64 decoding.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "front_pipeline.h"
#include "lazy_data.h"

namespace {

// One object implements both handler interfaces, so it can sit at the end of the pipeline for page
// text and for script text. DoNotOptimize makes each character count as used; without it the
// compiler could drop work whose result nobody reads.
struct Null : ap::HtmlStripHandler::TextHandlerI, ap::JsUnstripHandler::JsTextHandlerI {
    void OnChar(wchar_t ch) override { benchmark::DoNotOptimize(ch); }
    void End() override {}
};

using Eater = front_pipeline::ParserEater<ap::JsUnstripHandler, Null>;

// A phishing-shaped mail body: links, entities, inline scripts and styles, some non-ASCII text.
std::string HtmlMail(size_t size) {
    std::string out = "<html><head><style>body{font:12px Arial} .x{color:#333}</style></head><body>\n";
    // The bytes \xC3\xA9 and \xE2\x82\xAC are two- and three-byte UTF-8 sequences for the decoder.
    // In the script, the doubled backslash leaves a literal \x2f in the mail, a JavaScript escape
    // for a slash.
    const char* block =
        "<p>Dear customer, your account at <b>Example&nbsp;Bank</b> &amp; Co. needs verification &#8211; "
        "caf\xC3\xA9 \xE2\x82\xAC 10.</p>\n<a href=\"http://login.example.com/verify?id=12345&amp;t=1\" "
        "target=_blank>Log in now</a> <img src='cid:logo.png' alt='Example Bank'>\n"
        "<script type=\"text/javascript\">var u='http:\\x2f\\x2fevil.example\\x2fp%3Fq';"
        "document.write(\"<a href='\"+u+\"'>click</a>\");</script>\n"
        "<table><tr><td><font face=Arial>Security team</font></td></tr></table><!-- tracking -->\n";
    while (out.size() < size) out += block;
    // Added after the size is reached, so the mail is always longer than asked for.
    out += "</body></html>";
    return out;
}

// Pure ASCII with no tags, entities or scripts, which gives a figure to compare with the HTML
// mails of the same nominal size.
std::string PlainText(size_t size) {
    std::string out;
    const char* line = "Hello, this is a plain message about your invoice number 4711, due on Friday.\n";
    while (out.size() < size) out += line;
    return out;
}

// The input is built by the caller before the loop starts, so only the pipeline is timed. The rate
// uses the real length of the input, including what the builders add beyond the requested size.
void RunFront(benchmark::State& state, const std::string& bytes) {
    for (auto _ : state) front_pipeline::Run<Eater>(bytes.data(), bytes.size(), false);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_FrontHtml50K(benchmark::State& state) { RunFront(state, HtmlMail(50 * 1024)); }
void BM_FrontHtml1M(benchmark::State& state) { RunFront(state, HtmlMail(1024 * 1024)); }
void BM_FrontPlain1M(benchmark::State& state) { RunFront(state, PlainText(1024 * 1024)); }

void BM_LazyDataBase64(benchmark::State& state) {
    std::mt19937 rng(5);
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::wstring url = L"data:image/png;base64,";
    // Modulo 64 never reaches the array's terminating zero at index 64. The 1048576 characters are
    // a multiple of 4, so the payload needs no padding and stands for 786432 decoded bytes. The
    // fixed seed repeats the same payload in each run.
    for (int i = 0; i < 1024 * 1024; ++i) url.push_back(static_cast<wchar_t>(kAlphabet[rng() % 64]));
    for (auto _ : state) {
        std::string type;
        // Created anew in each pass, so GetData cannot return a result kept from an earlier one.
        auto data = utils::LazyData::Create(url.data(), url.data() + url.size(), type);
        benchmark::DoNotOptimize(data->GetData());
    }
    // Counts input characters, with the 22 of the data-URL prefix, as one byte each; it is not the
    // decoded size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * url.size()));
}

BENCHMARK(BM_FrontHtml50K);
BENCHMARK(BM_FrontHtml1M);
BENCHMARK(BM_FrontPlain1M);
BENCHMARK(BM_LazyDataBase64);

}  // namespace
