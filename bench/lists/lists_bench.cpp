// The per-message look-ups of the user lists, and the block copy the wrapper makes per check.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DIdavo/VEXError.h"
#include "VEXIPListImpl.h"
#include "VEXRegexListImpl.h"

namespace {

const VEXAllocator* Allocator() { return vex_get_allocator(); }

// Highest byte first: 0xCB007109 becomes 203.0.113.9. The shift binds tighter than the mask, so
// each part is shifted down and then cut to 8 bits.
std::string Dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
           std::to_string(a & 255);
}

void FillIP(VEXIPListImpl& list, int64_t n) {
    // The seed is fixed, so a given size has the same entries on each run.
    std::mt19937 random(7);
    for (int64_t i = 0; i < n; ++i) {
        // Even entries are single addresses; odd ones are networks with a prefix length of 16 +
        // 0..16, that is 16 to 32.
        std::string entry = Dotted(random()) + (i % 2 ? "/" + std::to_string(16 + random() % 17) : "");
        if (list.Add(entry.c_str()) != VEX_OK) abort();
    }
}

void BM_IPListMatch(benchmark::State& state) {
    VEXIPListImpl list(Allocator());
    FillIP(list, state.range(0));
    const uint8_t key[4] = {203, 0, 113, 9};
    for (auto _ : state) {
        bool found = false;
        benchmark::DoNotOptimize(list.MatchEntry(key, 32, &found));
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_IPListMatch)->Arg(10)->Arg(1000)->Arg(10000);

// Built on first use and shared by the list sizes, so that the number of phrases is what varies
// between runs.
const std::string& Text() {
    static const std::string text = [] {
        std::string t;
        while (t.size() < 4096) t += "Dear customer, the quarterly report is attached; reply before Friday. ";
        return t;
    }();
    return text;
}

void BM_PhraseListMatch(benchmark::State& state) {
    VEXPhraseListImpl list(Allocator());
    for (int64_t i = 0; i < state.range(0); ++i) {
        // The word "offer" does not occur in Text(), so what is timed is a search that finds
        // nothing.
        std::string phrase = "offer" + std::to_string(i) + "*now";
        if (list.Add(phrase.c_str(), 10) != VEX_OK) abort();
    }
    const std::string& text = Text();
    for (auto _ : state) {
        bool found = false;
        benchmark::DoNotOptimize(list.Match(text.data(), text.size(), &found, nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PhraseListMatch)->Arg(10)->Arg(1000)->Arg(10000);

void FillEMail(VEXEMailListImpl& list, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
#ifdef VEX_LISTS_WORDSET
        bool exact = i % 2 != 0;
#else
        bool exact = false;  // built without the word set: wildcard patterns only
#endif
        std::string entry = exact ? "user" + std::to_string(i) + "@example" + std::to_string(i % 97) + ".test"
                                  : "*@d" + std::to_string(i) + ".example.test";
        if (list.Add(entry.c_str(), 100) != VEX_OK) abort();
    }
}

void BM_EMailListMatch(benchmark::State& state) {
    VEXEMailListImpl list(Allocator(), 1000);
    FillEMail(list, state.range(0));
    const uint8_t* block;
    size_t size;
    // The block is not used here. Asking for it before the loop keeps whatever work GetData does
    // out of the timing.
    if (list.GetData(&block, &size) != VEX_OK) abort();
    for (auto _ : state) {
        bool found = false;
        // The entries end in .test and this address in .org, so the look-up is a miss.
        benchmark::DoNotOptimize(list.Match("someone@nowhere.example.org", &found, nullptr, false));
    }
}
BENCHMARK(BM_EMailListMatch)->Arg(10)->Arg(1000)->Arg(10000);

// Times one full hand-over: a new list, loading the block, reading it back and deleting the list.
// The source is filled once and must stay unchanged during the loop, since block is used on each
// pass. Callers name List explicitly because it cannot be deduced from a lambda passed as the
// fresh function pointer.
template <class List, class Fill>
void CopyPerCheck(benchmark::State& state, List& source, Fill fill, List* (*fresh)()) {
    fill(source);
    const uint8_t* block;
    size_t size;
    if (source.GetData(&block, &size) != VEX_OK) abort();
    for (auto _ : state) {
        List* copy = fresh();
        const uint8_t* again;
        size_t again_size;
        if (copy->SetData(block, size, true) != VEX_OK || copy->GetData(&again, &again_size) != VEX_OK) abort();
        benchmark::DoNotOptimize(again);
        delete copy;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_IPListGetSetData10000(benchmark::State& state) {
    VEXIPListImpl source(Allocator());
    CopyPerCheck<VEXIPListImpl>(state, source, [](VEXIPListImpl& l) { FillIP(l, 10000); },
                                [] { return new VEXIPListImpl(Allocator()); });
}
BENCHMARK(BM_IPListGetSetData10000);

void BM_EMailListGetSetData10000(benchmark::State& state) {
    VEXEMailListImpl source(Allocator(), 1000);
    CopyPerCheck<VEXEMailListImpl>(state, source, [](VEXEMailListImpl& l) { FillEMail(l, 10000); },
                                   [] { return new VEXEMailListImpl(Allocator(), 1000); });
}
BENCHMARK(BM_EMailListGetSetData10000);

}  // namespace
