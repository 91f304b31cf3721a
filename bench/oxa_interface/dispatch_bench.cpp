// What the wrapper's C functions cost over calling the engine interface's slot directly: the walk
// from the handle to the engine interface, the log-level check and the result line, on a fake
// engine whose operations do nothing.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "EngineBinding.h"
#include "EngineRecords.h"
#include "PluginsInformation.h"
#include "VEXEngineCalls.h"
#include "fake_engine/fake_engine.h"

namespace {

// Compares the wrapper's C functions with direct calls through the engine interface, in pairs that
// pass the same session and the same arguments. A single instance is built on first use: it
// describes the fake engine as plug-in information, binds it to a context, and opens a database
// and a session through it. Each step needs the one before, and a failed binding aborts, since
// there would be no engine to call. The instance has no destructor of its own, so the context,
// database and session last as long as the process.
struct Bound {
    Bound() {
        vex_set_log_level(VEX_LOG_WARNING);
        context = CreateDynamicContext(vex_default_allocator());
        // Set before the engine is bound, so that the control block is in place from its first
        // call. The block is a member here and thus lives as long as the context uses it.
        context->host_data = &control;
        dwc::VexPluginsInformation info(vex_default_allocator());
        dwc::VexDllInfoFull& element = info.EmplaceBack(vex_default_allocator());
        element.Select(dwc::VexDllInfoFull::kDllInfo);
        const char* names[] = {"fake_engine.sqz", "fake_engine.so"};
        const uint32_t numbers[] = {16, 6, 1, 1, 27};
        // Items 1 and 2 take the two names and item 3 holds a selection instead of a plain value.
        // Items 4 to 7 read numbers[1] to numbers[4], that is 6, 1, 1 and 27.
        for (int32_t n = 1; n <= 7; ++n) {
            dwc::VexDllInfoItem& item = element.Get_p_dllInfo()->EmplaceBack(vex_default_allocator());
            item.Select(n);
            if (n <= 2)
                item.ValueAs<dwc::OctetString>()->Assign(names[n - 1], -1);
            if (n == 3)
                item.Get_p_libraryId()->Select(16);
            if (n > 3)
                *item.ValueAs<uint32_t>() = numbers[n - 3];
        }
        // Has to precede the binding, which reads the library's place from this information.
        ReplaceWorkingDirInDllInfo(vex_default_allocator(), &info, VEX_FAKE_ENGINE);
        if (!InitVEXEngine(context, vex_default_allocator(), info)) {
            std::fprintf(stderr, "the fake engine does not bind\n");
            std::abort();
        }
        engine = engine_binding::FindEngine(context);
        engine_binding::CallEngine(engine, &EngineInterface::DataBaseOpen, vex_default_allocator(), "base",
                                   &database);
        VEXSessionCreate(&database, nullptr, &session);
    }

    FakeEngineControl control;
    dynamic_context_t* context = nullptr;
    EngineInterface* engine = nullptr;
    void* database = nullptr;
    void* session = nullptr;
};

// The static is initialised once, on the first call; later calls cost the check that it exists.
Bound& Fake() {
    static Bound bound;
    return bound;
}

// The engine's slots and the wrapper take the session as a void**, while creation delivers it as a
// void*, hence the cast.
void** Session() {
    return static_cast<void**>(Fake().session);
}

// The baseline of its pair: it goes straight to the slot, so the difference from the wrapper's
// benchmark is the wrapper's own cost.
void BM_DirectGetResult(benchmark::State& state) {
    EngineCheckResult* result = nullptr;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            engine_binding::CallEngine(Fake().engine, &EngineInterface::GetResult, Session(), &result));
    }
}
BENCHMARK(BM_DirectGetResult);

void BM_VEXGetResult(benchmark::State& state) {
    EngineCheckResult* result = nullptr;
    for (auto _ : state)
        benchmark::DoNotOptimize(VEXGetResult(Session(), &result));
}
BENCHMARK(BM_VEXGetResult);

// Same pairing for the service result, which has its own slot and its own wrapper function.
void BM_DirectSrvGetResult(benchmark::State& state) {
    EngineServiceResult* result = nullptr;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            engine_binding::CallEngine(Fake().engine, &EngineInterface::SrvGetResult, Session(), &result));
    }
}
BENCHMARK(BM_DirectSrvGetResult);

void BM_VEXSrvGetResult(benchmark::State& state) {
    EngineServiceResult* result = nullptr;
    for (auto _ : state)
        benchmark::DoNotOptimize(VEXSrvGetResult(Session(), &result));
}
BENCHMARK(BM_VEXSrvGetResult);

// A one-byte message with a length of 1 and null for the optional arguments; the fake engine does
// no work on it, which leaves the cost of passing the long argument list.
void BM_DirectCheck(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine_binding::CallEngine(Fake().engine, &EngineInterface::Check, nullptr,
                                                            "m", 1u, uint8_t{1}, Session(), nullptr, nullptr,
                                                            nullptr, nullptr, nullptr));
    }
}
BENCHMARK(BM_DirectCheck);

// Passes the same values as the direct call above; change both together or the difference stops
// meaning the wrapper's cost.
void BM_VEXCheck(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            VEXCheck(nullptr, "m", 1, 1, Session(), nullptr, nullptr, nullptr, nullptr, nullptr));
    }
}
BENCHMARK(BM_VEXCheck);

}  // namespace
