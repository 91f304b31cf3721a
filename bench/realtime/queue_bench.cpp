/*
 * Times two steps in the life of received terms: checking, parsing and queueing them, and trimming
 * a queue that has outgrown its limit. Both draw on Term, whose running number makes each text
 * different. The queue is rebuilt in every iteration with the clock paused, because the timed step
 * changes it.
 */
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "lantrel/compiler/CompilerQueue.h"
#include "lantrel/compiler/EngineSlots.h"
#include "testing/engine/counting_allocator.h"

namespace {

uint32_t LanguageCodeToLcid(void*, const char*) { return 0x419; }

// Laid out like an object whose first word points to a table of functions. Only one slot is filled
// and the rest are null, so the parser may call that one alone. object points into this same
// instance, so a copy would still refer to the original's table.
struct Filtration {
    Filtration() { table[lantrel::kLanguageCodeToLcidSlot] = reinterpret_cast<void*>(&LanguageCodeToLcid); }
    void* table[lantrel::kLanguageCodeToLcidSlot + 1] = {};
    void** object = table;
};

dwc::BaseItem Term(const VEXAllocator* alloc, int64_t n) {
    dwc::BaseItem item(alloc);
    item.Select(dwc::BaseItem::kPlainTerm);
    dwc::PlainTermItem& term = *item.Get_PlainTerm();
    const std::string text = "cheap pills number " + std::to_string(n);
    term.TermValue.Assign(text.c_str(), -1);
    // caps is filled in before the next EmplaceBack, which could move the list's elements and
    // leave this reference dangling.
    dwc::TermAttributeItem& caps = term.TermAttributes.EmplaceBack(alloc);
    caps.Select(6);
    *caps.Get_Caps() = 2;
    dwc::TermAttributeItem& lang = term.TermAttributes.EmplaceBack(alloc);
    lang.Select(2);
    lang.Get_Lang()->Assign("ru", -1);
    return item;
}

// Received terms into a queue that grows to the argument, each checked against every queued
// entry and parsed, as the transport thread's hand-over does before the test compilation.
void BM_ParseAndQueueTerms(benchmark::State& state) {
    vextest::CountingAllocator alloc;
    Filtration filtration;
    int codepage = 0;
    lantrel::ServerBasesParser parser(alloc);
    // The parser is given the addresses of object and codepage, so both are declared before it and
    // outlive it.
    parser.Bind(&filtration.object, &codepage);
    const int64_t count = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        lantrel::CompilerQueue queue = lantrel::MakeList<lantrel::CompilerQueueEntry>(alloc);
        lantrel::List<dwc::BaseItem> received = lantrel::MakeList<dwc::BaseItem>(alloc);
        for (int64_t i = 0; i < count; ++i) received.push_back(Term(alloc, i));
        state.ResumeTiming();
        for (int64_t i = 0; i < count; ++i) {
            // No two terms are equal, so the check finds nothing and the work grows with the
            // square of the count: 1,000 terms meet 0 + 1 + ... + 999 = 499,500 queued entries,
            // 10,000 terms 49,995,000.
            if (lantrel::HoldsItem(queue, received[i])) continue;
            lantrel::CompilerQueueEntry entry(alloc);
            if (parser.ParseSignature(static_cast<uint64_t>(i), received[i], entry) == 0) queue.push_back(entry);
        }
        benchmark::DoNotOptimize(queue.size());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ParseAndQueueTerms)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A full term queue at the default limit trimmed after one more arrived.
void BM_TrimFullQueue(benchmark::State& state) {
    vextest::CountingAllocator alloc;
    lantrel::CompilerLimits limits;
    for (auto _ : state) {
        state.PauseTiming();
        lantrel::CompilerQueue queue = lantrel::MakeList<lantrel::CompilerQueueEntry>(alloc);
        // The <= adds one entry beyond the limit: a limit of 3 would give entries 0 to 3, four in
        // all.
        for (int64_t i = 0; i <= limits.values[lantrel::CompilerLimits::kMaxTerms]; ++i) {
            lantrel::CompilerQueueEntry entry(alloc);
            entry.item = Term(alloc, i);
            // Timestamps rise with the index, so entry 0 is the oldest.
            entry.timestamp = static_cast<uint64_t>(i);
            queue.push_back(entry);
        }
        state.ResumeTiming();
        lantrel::TrimQueue(queue, limits);
        benchmark::DoNotOptimize(queue.size());
    }
}
BENCHMARK(BM_TrimFullQueue)->Unit(benchmark::kMillisecond);

}  // namespace
