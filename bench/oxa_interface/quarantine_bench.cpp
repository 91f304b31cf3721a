// The quarantine's costs over a folder in $TMPDIR: a delete by id as the index grows (the scan
// from the cursor plus removing two files), InitQ over a folder of 10,000 messages, and storing
// 4 KB messages.

#include <benchmark/benchmark.h>

#include <string>

#include "ObjectBases.h"
#include "VEXQuarantine.h"
#include "testing/oxa/host_object.h"
#include "testing/oxa/plain_host.h"
#include "testing/temp_dir.h"

namespace {

using namespace vex_engine::quarantine;
using Shell = oxa::Object<CVEXQuarantine, oxa::LocatorObjectFactory>;

// Times deleting, opening and storing in a quarantine kept in a temporary folder. The encoder
// leaves the bytes as they are and reports success, so encoding adds next to nothing. A host
// object registers it, hands out initialised stores over its one folder and fills them with
// numbered messages. Stores opened one after another on the same host therefore see the same
// files, which the opening benchmark relies on. The caller of a store releases it.
class NoEncoder : public vextest::oxa::HostObject<IQuarantineEncoder> {
public:
    oxa::result_t Encode(uint8_t*, uint32_t) override { return 0; }
    oxa::result_t Decode(uint8_t*, uint32_t) override { return 0; }
};

class Host {
public:
    Host() { host_.Provide(IQuarantineEncoder::iid, &encoder_); }

    // A ready store over the folder; the caller releases it.
    Shell* Store() {
        Shell* shell = nullptr;
        vex_engine::NewObject<CVEXQuarantine>(&host_, &shell);
        QuarantineParams params;
        params.folder = oxa::u16string_t(dir_.path().u16string().c_str());
        // The largest 32-bit value, so that the limit stays out of the way of filling the folder.
        params.sizeLimit = 0xFFFFFFFF;
        // Stops the program, since timings on a store that did not open would mean nothing.
        if (shell->InitQ(params) != vex_engine::kOk)
            abort();
        return shell;
    }
    void Fill(Shell* store, size_t count, const std::string& content) {
        QuarantineEntryRecord entry;
        entry.content = oxa::string_t(content.data(), content.size());
        for (size_t i = 0; i < count; ++i) {
            // The ids run from id0 upwards; the delete benchmark builds the same names, so the two
            // must stay in step.
            const std::string id = "id" + std::to_string(i);
            entry.mimeId = oxa::string_t(id.c_str());
            if (store->Put(entry) != vex_engine::kOk)
                abort();
        }
    }

private:
    vextest::oxa::PlainHost host_;
    NoEncoder encoder_;
    vextest::TempDir dir_;
};

// Must stay at or below half the smallest index: with 1000 messages the deletes run from id500 to
// id699, and from 500 on the ids would wrap round to the front.
constexpr int kDeletes = 200;

void BM_QuarantineDeleteById(benchmark::State& state) {
    const size_t stored = static_cast<size_t>(state.range(0));
    Host host;
    Shell* store = host.Store();
    host.Fill(store, stored, "m");
    // Distinct ids from the middle on: each scan passes about half the index.
    size_t next = stored / 2;
    for (auto _ : state) {
        const std::string id = "id" + std::to_string(next++ % stored);
        benchmark::DoNotOptimize(store->Delete(oxa::string_t(id.c_str())));
    }
    store->Release();
}
// The fixed iteration count keeps the index near its nominal size, so 200 deletes take 1000
// entries down to 800 and no id comes up twice.
BENCHMARK(BM_QuarantineDeleteById)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(kDeletes)
    ->Unit(benchmark::kMicrosecond);

void BM_QuarantineInitQ(benchmark::State& state) {
    Host host;
    Shell* writer = host.Store();
    host.Fill(writer, 10000, std::string(512, 'm'));
    // The writer is released first, so each timed store opens the folder from what was left on
    // disk.
    writer->Release();
    for (auto _ : state) {
        // Creating the object and setting its parameters are timed along with InitQ; the release
        // is kept out by the pause.
        Shell* store = host.Store();
        state.PauseTiming();
        store->Release();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_QuarantineInitQ)->Unit(benchmark::kSecond);

void BM_QuarantinePut4K(benchmark::State& state) {
    Host host;
    Shell* store = host.Store();
    // One entry without an id is stored again and again, so the folder grows for as long as the
    // run lasts.
    QuarantineEntryRecord entry;
    entry.content = oxa::string_t(std::string(4096, 'm').c_str());
    entry.envelope.line1 = oxa::string_t("mx.example");
    for (auto _ : state)
        benchmark::DoNotOptimize(store->Put(entry));
    state.SetItemsProcessed(state.iterations());
    store->Release();
}
BENCHMARK(BM_QuarantinePut4K)->Unit(benchmark::kMicrosecond);

}  // namespace
