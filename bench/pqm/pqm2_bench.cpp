// The second generation: the latency of a batch of eight queries against the loopback emulator
// (one round trip expected: all eight are sent before the receive), and the CPU time of parsing
// one reply of five results with ten expanded hashes each (what a 512-byte packet holds).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "pqm/pqm2_client.h"
#include "testing/cloud/checksum_emulator.h"
#include "testing/temp_dir.h"

namespace {

Pqm2SetPair Pair(uint32_t first) {
    Pqm2SetPair pair{};
    pair.major.hh.nh = 10;
    for (int i = 0; i < 10; ++i) pair.major.hashes[i] = first + static_cast<uint32_t>(i);
    return pair;
}

struct Fixture {
    explicit Fixture(const char* script) : emulator(script), path((dir / "pqm2.map").string()) {
        const std::string text = "Pqm2Server 127.0.0.1:" + std::to_string(emulator.port()) + "\nPqm2SenderPsw bench\n";
        PqmMakeMap2FromText(vex_get_allocator(), text.data(), text.size(), path.c_str());
        std::memset(&record, 0, sizeof record);
        std::snprintf(record.path, sizeof record.path, "%s", path.c_str());
        ok = Pqm2_init(&record) == 0;
    }
    ~Fixture() { Pqm2_close(&record); }
    vextest::ChecksumEmulator emulator;
    vextest::TempDir dir;
    std::string path;
    pqm2_client_t record;
    bool ok = false;
};

void BM_BatchOfEight(benchmark::State& state) {
    Fixture fixture(R"({"generation": 2, "password": "bench"})");
    if (!fixture.ok) return state.SkipWithError("no record");
    Pqm2SetPair pairs[2] = {Pair(1), Pair(100)};
    query_res_t results[MAX_QUERIES];
    int64_t answers = 0;
    for (auto _ : state) {
        for (int i = 0; i < static_cast<int>(MAX_QUERIES); ++i) Pqm2_send(&fixture.record, 1, pairs, 2, nullptr);
        answers += Pqm2_receive(&fixture.record, results, MAX_QUERIES, 1000);
    }
    state.counters["answers_per_batch"] = benchmark::Counter(static_cast<double>(answers) / state.iterations());
}
BENCHMARK(BM_BatchOfEight)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ParseReply(benchmark::State& state) {
    pqm2_client_t record;
    std::memset(&record, 0, sizeof record);
    record.host_id = 77;
    // The trailer is that of an empty key.
    uint8_t packet[kPqm2MaxPacket] = {};
    size_t length = kPqm2Header;
    for (int i = 0; i < 5; ++i) {
        uint8_t* p = packet + length;
        p[0] = 10;
        p[19] = FL_CLUST_EXP_HASHES;
        length += 36 + 40;
    }
    length += kPqm2Trailer;
    packet[17] = 5;
    packet[4] = static_cast<uint8_t>(length >> 8);
    packet[5] = static_cast<uint8_t>(length);
    packet[6] = 2;
    std::memcpy(packet + 12, &record.host_id, 4);
    Pqm2Trailer(record.key, packet, length, packet + length - kPqm2Trailer);
    query_res_t result{};
    for (auto _ : state) benchmark::DoNotOptimize(Pqm2_parse_reply(&record, &result, packet, length));
    if (result.status != 1) state.SkipWithError("reply not parsed");
}
BENCHMARK(BM_ParseReply);

}  // namespace
