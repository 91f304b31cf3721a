// Check of the reputation engine: calls per second and host allocations per call on 1 and 8
// threads with an in-memory facade, and the time of one Check through the loopback facade
// against a cloud emulator that answers at once.

#include <benchmark/benchmark.h>

#include <memory>

#include "reputation_engine.h"
#include "testing/cloud/cloud_emulator.h"
#include "testing/cloud/dwc_facades.h"
#include "testing/oxa/plain_host.h"

namespace {

// One engine ready to be called, with its host and a single subject. The facade has to be
// registered with the host before the factory creates the engine. The facade is passed as a raw
// pointer and must outlive this object. Members are destroyed in reverse order, so the engine
// reference is dropped before the host goes.
struct Bench {
    explicit Bench(IDwcClientFacade* facade) {
        host.Provide(IDwcClientFacade::iid, facade);
        oxa::RefPtr<oxa::IObjectFactory> factory;
        repute::GetReputationEngineFactory(&host, factory.Out());
        factory->CreateInstance(&host, repute::IReputationEngine::iid, engine.OutVoid());
        const repute::ReputationRequestParams params{54945, 6, 0, 313, 0};
        engine->Init(&params);
        subjects.push_back(repute::ReputationSubject{1, oxa::string_t("203.0.113.66")});
    }

    vextest::oxa::PlainHost host;
    oxa::RefPtr<repute::IReputationEngine> engine;
    oxa::vector_t<repute::ReputationSubject> subjects;
};

vextest::ScriptedDwcFacade* InMemoryFacade() {
    static vextest::ScriptedDwcFacade* facade = [] {
        auto* f = new vextest::ScriptedDwcFacade;
        f->set_recording(false);
        f->Answer({0x08, 0x04, 0x03, 0x01, 0x01, 0x00});
        return f;
    }();
    return facade;
}

// The static is built once even when eight threads arrive together, so they all call Check on the
// same engine.
Bench& InMemory() {
    static Bench* bench = new Bench(InMemoryFacade());
    return *bench;
}

void BM_Check(benchmark::State& state) {
    Bench& bench = InMemory();
    const int64_t before = bench.host.allocations();
    int32_t verdict = 0;
    for (auto _ : state) {
        bench.engine->Check(bench.subjects, 1000, &verdict);
        benchmark::DoNotOptimize(verdict);
    }
    state.SetItemsProcessed(state.iterations());
    // The host counts allocations for all threads, while iterations() is this thread's own count,
    // hence the division by both. With 8 threads of 1000 iterations and 16000 allocations the
    // figure is 2.
    if (state.thread_index() == 0) {
        state.counters["allocs/call"] = benchmark::Counter(
            static_cast<double>(bench.host.allocations() - before) / static_cast<double>(state.iterations()) /
            state.threads());
    }
}
BENCHMARK(BM_Check)->Threads(1)->Threads(8)->UseRealTime();

void BM_CheckLoopback(benchmark::State& state) {
    vextest::CloudEmulator emulator(R"({"reputation": {"203.0.113.66": {"verdict": 3}}})");
    vextest::LoopbackDwcFacade facade(emulator.endpoint());
    Bench bench(&facade);
    int32_t verdict = 0;
    for (auto _ : state) {
        bench.engine->Check(bench.subjects, 5000, &verdict);
    }
    // Looks at the last verdict outside the timed loop, so a run that ended with another answer
    // shows an error instead of a time.
    if (verdict != repute::kVerdictSpam) {
        state.SkipWithError("the emulator did not answer spam");
    }
}
// Wall time is reported because this thread's CPU time would leave out the wait for the reply.
BENCHMARK(BM_CheckLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
