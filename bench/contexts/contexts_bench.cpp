// One message's DNS pass for 1, 10 and 100 URL hosts against three SURBL zones, and the worked
// terms with the category text for 1,000 found terms.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "DIdavo/vex_log.h"
#include "cf_fakes.h"
#include "testing/codepage/codepage_context.h"
#include "dns_fakes.h"
#include "testing/dns/dns_server.h"
#include "testing/engine/context_builder.h"

namespace {

vextest::DnsServer& Server() {
    // One server for all host counts, started at the first call. Of the hosts asked about, only h0
    // is listed, and in the second zone only, so nearly all lookups find nothing.
    static vextest::DnsServer server([] {
        vextest::DnsZoneData data;
        data.zones = {"surbl1.test", "surbl2.test", "surbl3.test"};
        data.addresses = {{"h0.example.test.surbl2.test", "127.0.0.2"}};
        return data;
    }());
    return server;
}

void BM_CallDNSChecker(benchmark::State& state) {
    // Keeps log output from adding to the time.
    vex_set_log_level(VEX_LOG_QUIET);
    ctxtest::ResolverHandle resolver(Server().ServerCsv());
    int err = 0;
    ctxtest::Checker checker(dns_checker_create(vex_get_allocator(), &err, 0));
    const dns_zone_entry zones[] = {{0, 1, "surbl1.test"}, {0, 2, "surbl2.test"}, {0, 3, "surbl3.test"}};
    dns_checker_add_surbl_zone(checker.get(), zones, 3, &err);
    ctxtest::Switches on;
    // Leaves only the SURBL zones given above in play, so the pass measures the URL hosts.
    on.default_dnsbl = false;
    on.default_surbl = true;
    std::vector<std::string> hosts;
    for (int64_t i = 0; i < state.range(0); ++i)
        hosts.push_back("h" + std::to_string(i) + ".example.test");
    for (auto _ : state) {
        // A new context for each pass, so its results are worked out again; the resolver and the
        // checker are shared by all passes.
        ctxtest::TestDnsContext context(resolver, checker.get(), on);
        context.url_hosts = hosts;
        benchmark::DoNotOptimize(context.CallDNSChecker());
        if (context.DNSChecker_SURBLResult(0) != 2)
            state.SkipWithError("no SURBL hit");
    }
}
BENCHMARK(BM_CallDNSChecker)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_WorkedTermsAndCategoryText(benchmark::State& state) {
    vex_set_log_level(VEX_LOG_QUIET);
    ctxtest::FakeCFLibrary library;
    vextest::ContextBuilder builder(vex_get_allocator());
    builder.Interface(kFiltrationInterfaceId, &library);
    ctxtest::FakeFilterCalls calls;
    ctxtest::FakeFilter filter;
    ctxtest::FakeCategory* top = filter.Add(1, "Top", "Top");
    // Ids 2 to 51, fifty categories under the top one; the rules below rely on exactly this range.
    for (uint16_t id = 2; id < 52; ++id)
        filter.Add(id, "C" + std::to_string(id), "Top/C" + std::to_string(id), top);
    std::string message = "Subject: s\r\nContent-Type: text/plain\r\n\r\n";
    for (int i = 0; i < 1000; ++i) {
        // The closing x keeps one term from matching inside another: without it w1 would be found
        // at the start of w10.
        const std::string word = "w" + std::to_string(i) + "x";
        // The category goes round the fifty ids, so i = 49 gives 51 and i = 50 gives 2 again,
        // twenty terms to each.
        filter.rules.push_back({word, word, static_cast<uint16_t>(2 + i % 50), static_cast<uint16_t>(i),
                                static_cast<uint64_t>(i), static_cast<uint64_t>(i)});
        message += word + " ";
    }
    message += "\r\n";
    VEXCheckSettings settings{};
    settings.use_content_filtration = 1;
    settings.parse_plain_text = 1;
    for (auto _ : state) {
        // Feeding the message and building the context are left out of the time. Their destruction
        // at the end of the iteration is not, as the clock is running again by then.
        state.PauseTiming();
        ContentInterpreter interpreter(vex_get_allocator(), vextest::SharedCodepageContext(), &filter, &calls);
        interpreter.put_data(message.data(), message.size(), true);
        ctxtest::TestCFContext context(builder.get(), &interpreter, &filter, &settings);
        state.ResumeTiming();
        TEString<char> text(vex_get_allocator());
        benchmark::DoNotOptimize(context.GetMatchedCategoriesText(text));
        // Confirms that every word of the message was found once; any other count would mean the
        // time belongs to a different amount of work.
        if (context.GetWorkedTerms().Count() != 1000)
            state.SkipWithError("not 1000 terms");
    }
}
BENCHMARK(BM_WorkedTermsAndCategoryText)->Unit(benchmark::kMillisecond);

}  // namespace
