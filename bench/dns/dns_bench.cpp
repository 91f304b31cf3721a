// One resolver pass against dnsmasq for batches of default-resolver requests, and one SPF
// evaluation through an include and redirect chain.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <memory>
#include <vector>

#include "DIdavo/vex_log.h"
#include "SpfChecker.h"
#include "VEXDNSResolver.h"
#include "resolver_impl.h"
#include "rsv/rsv.h"
#include "testing/dns/dns_server.h"

namespace {

// One DNS server, started on first use and shared by the whole process, answers the queries of all
// benchmarks here from a fixed zone. Each benchmark first points the resolver at it, then times
// batches of address requests, an SPF evaluation or the older resolver's query list. Because the
// server's query counter keeps running between benchmarks, it is read before and after a loop and
// the difference is reported.
vextest::DnsServer& Server() {
    static vextest::DnsServer server([] {
        vextest::DnsZoneData data;
        data.zones = {"bench.test", "spf.bench.test"};
        data.addresses = {{"hosts.bench.test", "192.0.2.1"}};
        data.txts = {
            {"start.spf.bench.test", {"v=spf1 include:one.spf.bench.test include:two.spf.bench.test redirect=next.spf.bench.test"}},
            {"one.spf.bench.test", {"v=spf1 ip4:198.51.100.0/24 -all"}},
            {"two.spf.bench.test", {"v=spf1 a:host.spf.bench.test -all"}},
            {"next.spf.bench.test", {"v=spf1 include:three.spf.bench.test -all"}},
            {"three.spf.bench.test", {"v=spf1 ip4:192.0.2.0/24 -all"}},
        };
        data.hosts = {{"host.spf.bench.test", "203.0.113.9"}};
        return data;
    }());
    return server;
}

// Runs at the start of each benchmark, before its resolver object is made.
void Setup() {
    vex_set_log_level(VEX_LOG_QUIET);
    DnsResolver::SetTestServers(Server().ServerCsv().c_str());
}

// Half the names repeat, so the default run shares their queries.
void BM_ResolverPass(benchmark::State& state) {
    Setup();
    const int count = static_cast<int>(state.range(0));
    std::vector<VEXDNSRequest> requests(count);
    DnsResolver::DNSResolver resolver;
    DefaultResolverContext object{vex_get_allocator(), &resolver};
    const size_t before = Server().QueryCount();
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            // Clears the status and answer of the previous iteration, so the check after the run
            // cannot be satisfied by an old result.
            std::memset(&requests[i], 0, sizeof requests[i]);
            requests[i].type = VEX_DNS_REQ_A;
            // Requests 0 and 1 both ask for n0, 2 and 3 for n1: a batch of 10 has five different
            // names.
            std::snprintf(requests[i].name, sizeof requests[i].name, "n%d.hosts.bench.test", i / 2);
        }
        VEXDefaultResolverRun(&object, requests.data(), count, 5000);
        if (requests[count - 1].status != VEX_DNS_RESP_OK) state.SkipWithError("unanswered request");
    }
    // Queries sent to the server, not requests made: shared names lower this figure while the
    // items processed still count every request.
    const size_t queries = Server().QueryCount() - before;
    state.counters["queries_per_second"] =
        benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ResolverPass)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpfChain(benchmark::State& state) {
    Setup();
    DnsResolver::DNSResolver resolver;
    SpfCallWrapper* checker = nullptr;
    CreateSpfChecker(&checker, &resolver, vex_get_allocator());
    const size_t before = Server().QueryCount();
    for (auto _ : state) {
        if (checker->CallSPF("192.0.2.5", "user@start.spf.bench.test", "", 5000) != Spf::SPF_RESULT_PASS) {
            state.SkipWithError("chain did not pass");
        }
    }
    // Average number of DNS queries that reached the server for one evaluation.
    state.counters["lookups"] = static_cast<double>(Server().QueryCount() - before) / state.iterations();
    DestroySpfChecker(checker);
}
BENCHMARK(BM_SpfChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The older stub resolver's batch transport, its servers put on the test ports after the
// configuration was read: 50 queries answered by dnsmasq, then the same behind one silent server
// of three, which should cost only that server's share of the time-out.
void OlderBatch(benchmark::State& state, bool silent_first) {
    Setup();
    static vextest::SilentUdpListener silent;
    // The process id keeps two runs at the same time from using one file. The file is needed only
    // while rsv_init reads it.
    const std::string conf = "/tmp/bench-older-rsv-" + std::to_string(getpid()) + ".conf";
    // Three lines, so that all three server entries have an address before their ports are
    // replaced below.
    std::ofstream(conf) << "nameserver 127.0.0.1\nnameserver 127.0.0.1\nnameserver 127.0.0.1\n";
    rsv_state rsv;
    rsv_init(&rsv, conf.c_str());
    std::remove(conf.c_str());
    // With a count of 1 only the first entry is in use, though the loop below sets the port of all
    // three.
    rsv.ns_num = silent_first ? 3 : 1;
    for (int i = 0; i < 3; ++i) rsv.servers[i].sin_port = htons(Server().port());
    // Must follow the loop, which would otherwise put the answering port back in entry 0.
    if (silent_first) rsv.servers[0].sin_port = htons(silent.port());
    // The silent case waits for a time-out by design, so it gets a short one; the answered case
    // gets room enough that a slow reply is not taken for a lost one.
    const int timeout_ms = silent_first ? 300 : 2000;
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i) names.push_back("o" + std::to_string(i) + ".hosts.bench.test");
    // Entries point into the strings of names, so names must stay unchanged while queries is in
    // use.
    std::vector<rsv_query_entry> queries(names.size());
    for (auto _ : state) {
        for (size_t i = 0; i < names.size(); ++i) {
            // A fresh entry drops the status and answer left by the previous iteration.
            queries[i] = rsv_query_entry{};
            queries[i].name = names[i].c_str();
            queries[i].type = 1;
        }
        rsv_settimeout(&rsv, timeout_ms);
        rsv_query_list(&rsv, 1, queries.data(), static_cast<int>(queries.size()), nullptr);
        if (queries.back().status != 0) state.SkipWithError("unanswered query");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
    rsv_close(&rsv);
}
BENCHMARK_CAPTURE(OlderBatch, answered, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
// Fixed at five iterations, since the time here is mostly waiting and more rounds would add little
// but delay.
BENCHMARK_CAPTURE(OlderBatch, one_silent_of_three, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
