// The content tree on the per-message road: feed, walk and prepare the filter views and the URL
// table of each message.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "testing/codepage/codepage_context.h"
#include "content_interpreter.h"

namespace {

std::string PlainMessage() {
    std::string body;
    // The 200 lines share seven URLs, since i % 7 runs from 0 to 6, so most of the links in this
    // message are repeats.
    for (int i = 0; i < 200; ++i) body += "Plain text line " + std::to_string(i) + " with words and http://p.example/" + std::to_string(i % 7) + "\n";
    return "From: a@example.com\nSubject: plain\nContent-Type: text/plain\n\n" + body;
}

std::string HtmlMessage() {
    std::string body = "<html><body>";
    // Here each of the 100 links is different, in contrast to the plain message.
    for (int i = 0; i < 100; ++i) body += "<p>Paragraph " + std::to_string(i) + " <a href=\"http://h.example/" + std::to_string(i) + "\">link</a></p>\n";
    return "From: a@example.com\nSubject: html\nContent-Type: text/html\n\n" + body + "</body></html>\n";
}

std::string MultipartMessage() {
    // Two levels of parts: the outer boundary m holds an alternative part with boundary a, then a
    // base64 attachment and an unencoded one. The plain and HTML versions carry the same URL, and
    // the subject is an encoded word, so header decoding has work to do.
    return "From: a@example.com\nSubject: =?utf-8?q?mixed_caf=C3=A9?=\n"
           "Content-Type: multipart/mixed; boundary=m\n\npreamble\n--m\n"
           "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\n"
           "Hello, see http://x.example/1\n--a\nContent-Type: text/html\n\n"
           "<p>Hello <a href=\"http://x.example/1\">x</a></p>\n--a--\n--m\n"
           "Content-Type: application/octet-stream; name=\"r.pdf\"\nContent-Transfer-Encoding: base64\n\n"
           "JVBERi0xLjQKJcfsj6IK\n--m\nContent-Type: application/zip; name=\"a.zip\"\n\nPK\n--m--\n";
}

std::string UrlMessage(int count) {
    std::string body;
    // About half the URLs are repeats. For 5,000 the modulus is 2,501, so the first 2,501 are new
    // and the other 2,499 come round again; the + 1 keeps the modulus above zero for a count of 1.
    for (int i = 0; i < count; ++i) body += "http://u" + std::to_string(i % (count / 2 + 1)) + ".example/path " ;
    return "From: a@example.com\nSubject: urls\nContent-Type: text/plain\n\n" + body + "\n";
}

// One message through the steps of a check; the number of entities it has.
int64_t Check(const std::string& message) {
    // A new interpreter for each message, so no tree or URL table carries over from the one
    // before.
    ContentInterpreter interpreter(vex_default_allocator(), vextest::SharedCodepageContext(), nullptr);
    interpreter.put_data(message.data(), message.size(), true);
    int64_t entities = 0;
    // Starts at the root and goes on until NextEntity returns null; each entity is prepared before
    // the next is asked for.
    for (ContentEntity* e = interpreter.GetRootEntity(); e; e = interpreter.NextEntity(e)) {
        interpreter.PrepareEntity(e, CE_PREP_PARSE | CE_PREP_HEADERS | CE_PREP_FILTER_TEXTS | CE_PREP_KEPT_BODY);
        ++entities;
    }
    // Asked for after the whole walk, when every entity has been prepared. DoNotOptimize keeps the
    // call although its result is not needed.
    benchmark::DoNotOptimize(interpreter.GetUrlsCountWithoutDups());
    return entities;
}

void BM_MixedCorpus(benchmark::State& state) {
    const std::vector<std::string> corpus = {PlainMessage(), HtmlMessage(), MultipartMessage()};
    int64_t entities = 0;
    for (auto _ : state)
        for (const std::string& m : corpus) entities += Check(m);
    // An item is one message, so each iteration counts three.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.size()));
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations() * corpus.size()),
                                                      benchmark::Counter::kIsRate);
    // kIsRate divides by the time and kInvert turns the result over, leaving time per entity; the
    // 1e6 makes it microseconds. With 3,000,000 entities in 6 seconds, 3 / 6 = 0.5, inverted to 2.
    state.counters["us/entity"] = benchmark::Counter(static_cast<double>(entities) / 1e6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixedCorpus);

void BM_FiveThousandUrls(benchmark::State& state) {
    const std::string message = UrlMessage(5000);
    for (auto _ : state) Check(message);
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FiveThousandUrls);

}  // namespace
