// The check context on the per-message road: the header sets of a message with many headers,
// read as the rules read them, and the construction of one context with flood logging off.
#include <benchmark/benchmark.h>

#include <string>

#include "DIdavo/vex_log.h"
#include "VEXMsgCheckContext.h"
#include "testing/codepage/codepage_context.h"
#include "content_interpreter.h"
#include "dns-checker.h"

namespace {

// Writes 200 numbered headers, each with an encoded word between plain text, then a Subject, the
// empty line that ends the header block and a short body.
std::string ManyHeaders() {
    std::string message;
    for (int i = 0; i < 200; ++i)
        message += "X-Header-" + std::to_string(i) + ": value =?utf-8?q?caf=C3=A9?= number " + std::to_string(i) +
                   "\r\n";
    return message + "Subject: many\r\n\r\nbody\r\n";
}

void BM_BuildAndRead100Values(benchmark::State& state) {
    const std::string text = ManyHeaders();
    // The message is parsed once, outside the loop; what is timed is Build and the lookups on that
    // finished parser.
    MimeParser parser(vex_default_allocator());
    parser.Put(text.data(), text.size(), true);
    for (auto _ : state) {
        // Made anew in each iteration, so Build starts from an empty object and the destruction is
        // timed as well.
        VEXFullHeaders headers(vex_default_allocator(), vextest::SharedCodepageContext());
        headers.Build(&parser);
        VEXHeaders* root = headers.GetHeader(0);
        for (int i = 0; i < 100; ++i) {
            root->SetIteratorStart();
            // Asks for every second header, X-Header-0 to X-Header-198, so each name exists among
            // the 200. Putting the name together is part of the measured time.
            benchmark::DoNotOptimize(root->GetHeaderValue(("X-Header-" + std::to_string(i * 2)).c_str(), 0));
        }
    }
    // The rate is iterations per second; inverting it gives the time of one iteration, which
    // covers one build and its 100 reads.
    state.counters["us_per_build_and_100_values"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildAndRead100Values)->Unit(benchmark::kMicrosecond);

void BM_ConstructContext(benchmark::State& state) {
    // Flood logging off; the image sub-context's complaint about its missing library is not timed
    // as console output either.
    vex_set_log_level(VEX_LOG_CRIT);
    const std::string text = "Received: from h (h [198.51.100.7]) by mx; Thu, 1 Jan 2026 00:00:00 +0000\r\n"
                             "Subject: s\r\nContent-Type: text/plain; name=\"a.txt\"\r\n\r\nbody\r\n";
    // Fed once before the loop; each context is constructed over this same interpreter and
    // message.
    ContentInterpreter interpreter(vex_default_allocator(), vextest::SharedCodepageContext(), nullptr);
    interpreter.put_data(text.data(), text.size(), true);
    VEXCheckSettings settings{};
    settings.use_DNS = 1;
    settings.received_headers_limit = 10;
    settings.cloud_transport_type = -1;
    VEXEnvelope envelope{};
    envelope.client_address = {192, 0, 2, 1, 32};
    envelope.helo_name = "mx.example.test";
    envelope.mail_from = "s@z.test";
    // Two strings lie back to back, each ended by a zero byte, the second by the literal's own
    // terminator. A plain C string read stops after the first, so the count below must match the
    // number of strings.
    static const char recipients[] = "a@x.test\0b@y.test";
    envelope.recipients = recipients;
    envelope.recipients_count = 2;
    // Only the address of this int is used, to give the environment a resolver pointer that is not
    // null. There is no resolver object behind it, so the code timed here must not call through
    // it.
    int resolver = 0;
    VEXCheckEnvironment environment{vex_default_allocator(), reinterpret_cast<VEXDNSResolver*>(&resolver), nullptr,
                                    nullptr};
    int err = 0;
    // Shared by all the contexts. Each context is destroyed at the end of its iteration, so none
    // is left when the checker is destroyed after the loop.
    dns_checker* template_checker = dns_checker_create(vex_default_allocator(), &err, 1);
    for (auto _ : state) {
        // A local of the loop body, so the figure holds destruction as well as construction.
        VEXMsgCheckContext context(&interpreter, &envelope, &settings, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                   nullptr, &environment, template_checker, nullptr, nullptr,
                                   const_cast<dynamic_context_t*>(vextest::SharedCodepageContext()), nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(context.GetConstructionResult());
    }
    dns_checker_destroy(template_checker);
}
BENCHMARK(BM_ConstructContext)->Unit(benchmark::kMicrosecond);

}  // namespace
