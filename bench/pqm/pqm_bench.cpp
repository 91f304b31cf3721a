// The first-generation client's QUERY transactions per second against the loopback emulator, with
// 1, 4 and 16 processes on one state file (each holds the file's write lock except while it waits
// for a reply), and calcmd5's throughput on a 50 MB file.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "older_engine/md5.h"
#include "pqm/pqm_client.h"
#include "testing/cloud/checksum_emulator.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kQueriesPerProcess = 200;

// Name lookups made through context go to ResolveToLoopback, so the clients resolve server names
// without a real DNS query.
VEXDNSResolver resolver{pqmfuzz::ResolveToLoopback, nullptr};
PqmResolverContext context{nullptr, &resolver};

// Members are initialised in the order they are declared, before the constructor's body. The
// emulator is therefore up when its port is written into the settings, and dir exists when path is
// formed from it.
struct Fixture {
    Fixture() : path((dir / "pqm.map").string()) {
        const std::string text =
            "PqmSenderID 1\nPqmSenderPsw bench\nPqmThoroughness MEDIUM\nPqmServers 127.0.0.1:" +
            std::to_string(emulator.port()) + "\n";
        PqmMakeMapFromText(&context, text.data(), text.size(), path.c_str(), nullptr, 0);
    }
    vextest::ChecksumEmulator emulator{R"({"password": "bench"})"};
    vextest::TempDir dir;
    std::string path;
};

// Destroyed at exit, which stops the emulator; the forked clients leave through _exit.
Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void BM_QueryProcesses(benchmark::State& state) {
    Fixture& fixture = Shared();
    const int processes = static_cast<int>(state.range(0));
    std::string records;
    // Each record is a byte 0x02 and 16 bytes of value i, 17 in all, so four make 68. The explicit
    // lengths matter because record 0 contains zero bytes.
    for (int i = 0; i < 4; ++i) records += std::string(1, '\x02') + std::string(16, static_cast<char>(i));
    int failed = 0;
    for (auto _ : state) {
        for (int p = 0; p < processes; ++p) {
            // The parent goes on to start the next process; the child runs the rest of the body
            // and leaves through _exit, so it never re-enters the benchmark loop.
            if (fork() != 0) continue;
            // Constructed after the fork, so each process opens the state file for itself.
            PqmClient client;
            int accepted = 0;
            if (client.Construct(&context, vex_get_allocator(), fixture.path.c_str())) {
                for (int i = 0; i < kQueriesPerProcess; ++i) {
                    uint16_t verdict = 0;
                    accepted += client.Query(reinterpret_cast<const uint8_t*>(records.data()), 4, &verdict, 3000) == 1;
                }
            }
            // Success needs every query to have returned 1. A client that could not be constructed
            // leaves accepted at 0 and so reports failure.
            _exit(accepted == kQueriesPerProcess ? 0 : 1);
        }
        for (int p = 0; p < processes; ++p) {
            int status = 0;
            wait(&status);
            failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    // Counts queries asked for, not queries accepted: 16 processes make 3,200 an iteration. Read
    // the rate together with failed_processes.
    state.SetItemsProcessed(state.iterations() * processes * kQueriesPerProcess);
    state.counters["failed_processes"] = failed;
}
// Real time is needed because the queries run in child processes, whose CPU time is not charged to
// the parent's clock.
BENCHMARK(BM_QueryProcesses)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CalcMd5(benchmark::State& state) {
    static vextest::TempDir dir;
    const std::string path = dir.Write("fifty.bin", std::string(50 * 1000 * 1000, '\x5a')).string();
    // Room for 32 hexadecimal digits and the terminator.
    char text[33];
    for (auto _ : state) {
        if (calcmd5(vex_get_allocator(), path.c_str(), text) != 0) state.SkipWithError("calcmd5 failed");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{50 * 1000 * 1000});
}
BENCHMARK(BM_CalcMd5)->Unit(benchmark::kMillisecond);

}  // namespace
