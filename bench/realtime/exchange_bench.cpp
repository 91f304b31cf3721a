// One poll of the real-time transport against the loopback delivery server (a fresh TLS
// connection each time, as every poll makes), and DecodePackets over a 1 MiB body.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "lantrel/VexSysFactory.h"
#include "lantrel/transport/Settings.h"
#include "lantrel/transport/TransportExchange.h"
#include "sys_api/sys_factory.h"
#include "testing/realtime/realtime.h"
#include "testing/temp_dir.h"

namespace {

// User plus system time of the whole process, all its threads included, in seconds; the
// microsecond parts are summed and divided by 1e6.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A body of operations, each with one 16-byte image signature, to about 1 MiB.
std::string MegabyteBody() {
    // Encoded once and then repeated end to end until the body reaches 1,048,576 bytes, so it
    // overshoots by less than one message.
    const std::string one = vextest::RtEncode(
        "packets", R"([{"operation":{"type":2,"timestamp":1500,"items":[{"ivh":[1,"00112233445566778899aabbccddeeff"]},{"term":["free money now",3]}]}}])");
    std::string body;
    while (body.size() < 1024 * 1024) body += one;
    return body;
}

void BM_DecodePackets1MiB(benchmark::State& state) {
    // Keeps log output out of the timing.
    vex_set_log_level(VEX_LOG_QUIET);
    const VEXAllocator* alloc = vex_default_allocator();
    const std::string body = MegabyteBody();
    for (auto _ : state) {
        // A new list for every pass, so packets do not pile up from one iteration to the next.
        // Making and destroying it is part of the measured time.
        lantrel::PacketList packets = lantrel::MakeList<dwc::LantrelPacket>(alloc);
        benchmark::DoNotOptimize(
            lantrel::DecodePackets(alloc, reinterpret_cast<const uint8_t*>(body.data()), body.size(), packets));
    }
    // Uses the real body size, which can be slightly above 1 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodePackets1MiB)->Unit(benchmark::kMillisecond);

void BM_PollLoopbackServer(benchmark::State& state) {
    vex_set_log_level(VEX_LOG_QUIET);
    const VEXAllocator* alloc = vex_default_allocator();
    vextest::TempDir dir;
    const vextest::TestCertificates certs = vextest::MakeTestCertificates(dir / "certs");
    // The reply holds a single packet, which is what the size check in the loop expects; change
    // the two together.
    vextest::DeliveryServer server(dir.path(), "bench", certs.server_cert, certs.server_key,
                                   R"({"packets":[{"operation":{"type":2,"timestamp":1500}}]})");
    // Declared ahead of the factory, settings and exchange, so it is destroyed after them.
    lantrel::HttpClient::Init curl;
    lantrel::sys_api::SysFactoryImpl factory(alloc);
    lantrel::Settings settings(alloc, &factory);
    // The settings name the server's own port, so the server has to exist first. They also carry
    // the certificate authority line made with the server's certificate.
    const std::string config = vextest::RtEncode(
        "internal", "[{\"config\":[{\"servers\":[[\"127.0.0.1\"," + std::to_string(server.port()) +
                        "]]},{\"cacert\":\"" + certs.ca_line + "\"}]}]");
    bool changed = false;
    settings.TryApplyBinSettings(reinterpret_cast<const uint8_t*>(config.data()), config.size(), &changed);
    lantrel::TransportExchange exchange{alloc};
    factory.CreateHostResolver(exchange.hostResolver);
    factory.CreateProxyResolver(exchange.proxyResolver);
    // The exchange keeps only a pointer, so settings has to outlive its use. Declaring settings
    // first ensures that.
    exchange.settings = &settings;
    const double cpu_before = CpuSeconds();
    for (auto _ : state) {
        lantrel::PacketList received = lantrel::MakeList<dwc::LantrelPacket>(alloc);
        // The list passed in is empty because this GET has nothing to send; received starts empty
        // too, so the check below sees this poll's packets alone.
        exchange.ExchangePackets("GET", "/updates?ts=1000", lantrel::MakeList<dwc::LantrelPacket>(alloc), received);
        if (received.size() != 1) state.SkipWithError("the poll brought no packet");
    }
    // CPU time averaged over the polls, in milliseconds. Next to the real time reported for the
    // benchmark it shows how much of a poll is waiting.
    state.counters["cpu_ms_per_poll"] = (CpuSeconds() - cpu_before) * 1000 / static_cast<double>(state.iterations());
    // Both resolvers go back to the factory that made them, while it is still alive.
    factory.DestroyHostResolver(exchange.hostResolver);
    factory.DestroyProxyResolver(exchange.proxyResolver);
}
// The count is fixed at 50 polls, so the library does not search for one itself.
BENCHMARK(BM_PollLoopbackServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
