// The engine's allocations and log lines as they cross into the framework's services.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "OxaBridges.h"

namespace {

// Supplies the reference-counting part of an interface for objects that live on the stack: the
// count is a constant 1 and Release deletes nothing. Requests for other interfaces are refused
// with a null result.
template <typename I>
struct Service : I {
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    oxa::result_t QueryInterface(oxa::iid_t, void** out) override {
        *out = nullptr;
        return oxa::result::InterfaceNotSupported;
    }
};

// Goes straight to the C heap, so the gap between BM_OxaMallocFree and BM_MallocFree is the price
// of the bridge.
struct HeapAllocator : Service<oxa::IAllocator> {
    void* Allocate(size_t size) override { return std::malloc(size); }
    void* Reallocate(void* block, size_t size) override { return std::realloc(block, size); }
    void Free(void* block) override { std::free(block); }
};

// Hands out one buffer and drops what is committed; levels above the threshold are refused.
struct NullTracer : Service<oxa::ITracer> {
    explicit NullTracer(int32_t threshold) : threshold(threshold) {}
    oxa::result_t OpenRecord(int32_t level, char** record, size_t size) override {
        // On refusal record is left untouched. A single buffer serves while one record at a time
        // is open.
        if (level > threshold || size > sizeof buffer) return oxa::result::False;
        *record = buffer;
        return 0;
    }
    // Reads the last character, so length must be at least 1.
    void CommitRecord(char* record, size_t length) override { benchmark::DoNotOptimize(record[length - 1]); }
    int32_t threshold;
    char buffer[4096];
};

void BM_MallocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* block = std::malloc(64);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree);

void BM_OxaMallocFree(benchmark::State& state) {
    HeapAllocator allocator;
    // The record carries a user pointer that goes back into each call, so the allocator must
    // outlive it.
    const VEXAllocator record = MakeOxaAllocatorRecord(&allocator);
    for (auto _ : state) {
        void* block = record.alloc(record.user, 64);
        benchmark::DoNotOptimize(block);
        record.free(record.user, block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OxaMallocFree);

// Argument: the engine level of the line; the tracer takes lines up to 700 (engine level 5).
void BM_OxaTraceWrite(benchmark::State& state) {
    NullTracer tracer(700);
    SetOxaTraceSink(&tracer);
    static const char kLine[] = "Engine line of a typical length for a message that was scanned";
    const auto level = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) OxaTraceWrite(level, kLine, sizeof kLine - 1);
    // The sink is a plain pointer to a local object, so it is cleared before tracer goes out of
    // scope.
    SetOxaTraceSink(nullptr);
    state.SetItemsProcessed(state.iterations());
    // This 5 mirrors the threshold of 700 above; change them together, or the label will be wrong.
    state.SetLabel(level <= 5 ? "passes" : "filtered");
}
BENCHMARK(BM_OxaTraceWrite)->Arg(2)->Arg(7);

}  // namespace
