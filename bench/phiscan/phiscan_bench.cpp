// The work of every base reload (opening the container and every entry, each checked against its
// sum) and the cost of the trace channel's enabled check, which the library asks once per lexeme.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "ap/packed_file.h"
#include "ap/trace.h"
#include "internal/helpers/tracer/ap_trace_logger.h"
#include "memory_file.h"
#include "oxa/rtl/trace_control.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kEntries = 20;
constexpr size_t kEntrySize = 1 << 20;

// A 20 MB container written by the packing script, as the bases are.
const std::string& Container() {
    // Built on the first call only; later calls return the same string. The bytes are read into
    // memory before dir goes out of scope, so nothing afterwards depends on the files.
    static const std::string bytes = [] {
        vextest::TempDir dir;
        // A fixed seed gives the entries the same contents on every run, so timings stay
        // comparable.
        std::mt19937 random(20);
        std::string command = "python3 '" ZPFPACK_SCRIPT "' -o '" + (dir / "bench.zpf").string() + "'";
        for (int i = 0; i < kEntries; ++i) {
            std::string data(kEntrySize, '\0');
            for (char& c : data) c = static_cast<char>(random());
            const auto path = dir.Write("e" + std::to_string(i), data);
            // Each argument pairs an entry name with its source, as in 'entry0=<dir>/e0'. The
            // benchmark looks entries up by these same names, so the two spellings have to change
            // together.
            command += " 'entry" + std::to_string(i) + "=" + path.string() + "'";
        }
        if (std::system(command.c_str()) != 0) std::abort();
        return vextest::ReadFile(dir / "bench.zpf");
    }();
    return bytes;
}

void BM_PackedFileOpenEveryEntry(benchmark::State& state) {
    // Packing and copying the container happen here, ahead of the loop. Each iteration then only
    // wraps the shared bytes in a new MemoryFile.
    const auto bytes = std::make_shared<const std::string>(Container());
    for (auto _ : state) {
        const auto container = ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(bytes));
        for (int i = 0; i < kEntries; ++i) benchmark::DoNotOptimize(container->OpenEntry("entry" + std::to_string(i)));
    }
    // Counts the whole container as written, so anything the format adds to the 20 x 1,048,576 =
    // 20,971,520 bytes of entries is included.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_PackedFileOpenEveryEntry)->Unit(benchmark::kMillisecond);

// A host tracer at a fixed level that writes nothing.
class LevelTracer : public oxa::ITracer, public tracer::ITraceControl {
public:
    explicit LevelTracer(int32_t level) : level_(level) {}
    // The counts are constant because the object lives on the benchmark's stack and no reference
    // owns it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    oxa::result_t QueryInterface(oxa::iid_t, void** out) override {
        *out = nullptr;
        return oxa::result::InterfaceNotSupported;
    }
    oxa::result_t OpenRecord(int32_t, char**, size_t) override { return oxa::result::False; }
    void CommitRecord(char*, size_t) override {}
    oxa::result_t SetChannel(tracer::ITraceChannel*) override { return 0; }
    oxa::result_t GetChannel(tracer::ITraceChannel** out) override {
        *out = nullptr;
        return 0;
    }
    oxa::result_t SetLevel(int32_t level) override {
        level_ = level;
        return 0;
    }
    oxa::result_t GetLevel(int32_t* level) override {
        *level = level_;
        return 0;
    }

private:
    int32_t level_;
};

void EnabledChecks(benchmark::State& state) {
    // The channel is fetched again for each check, so that call is part of the measured cost.
    for (auto _ : state) benchmark::DoNotOptimize(ap::trace_channel().IsEnabled(ap::Info));
}

void BM_TraceEnabledNullLogger(benchmark::State& state) {
    // Drops whatever logger is installed, so the result does not depend on which benchmark ran
    // before.
    ap::reset_trace_logger();
    EnabledChecks(state);
}
BENCHMARK(BM_TraceEnabledNullLogger);

void BM_TraceEnabledHostLevel(benchmark::State& state) {
    LevelTracer host(static_cast<int32_t>(state.range(0)));
    ap::set_trace_logger(std::make_shared<cf::services::ApTraceLogger>(&host, &host));
    EnabledChecks(state);
    // The logger was given raw pointers to host, once for each of its interfaces, so it has to be
    // uninstalled before host leaves the stack.
    ap::reset_trace_logger();
}
BENCHMARK(BM_TraceEnabledHostLevel)->Arg(0)->Arg(700);

}  // namespace
