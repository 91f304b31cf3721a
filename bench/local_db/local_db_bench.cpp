// Shingles over the real normaliser (bytes per second on 4 KB and 64 KB texts) and the local
// shingle base's CheckMime latency with 10^3, 10^4 and 10^5 stored messages.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "LocalDb.h"
#include "PQMShingles.h"
#include "testing/codepage/codepage_context.h"

namespace {

// The same seed and length give the same text. Words look like "cheap417 "; the last one may be
// cut short to reach the exact length.
std::string Words(uint32_t seed, size_t bytes) {
    static const char* const kWords[] = {"offer", "cheap", "watches", "now", "click", "here", "free",  "money",
                                         "today", "best",  "deal",    "you", "win",   "big",  "prize", "fast"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < bytes) {
        // The 16 must equal the number of entries in kWords.
        text += kWords[random() % 16];
        text += std::to_string(random() % 1000);
        text += ' ';
    }
    text.resize(bytes);
    return text;
}

void BM_Shingles(benchmark::State& state) {
    const std::string text = Words(1, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A fresh zeroed record is needed on each pass, with its type and limit set before the
        // call. Freeing it is part of the time measured.
        shingles record{};
        record.type = SHORT_CHUNKS;
        record.num_max = kMaxShingles;
        benchmark::DoNotOptimize(MakeShinglesFromText(vex_default_allocator(), vextest::SharedCodepageContext(),
                                                      text.data(), text.size(), 0, &record));
        FreeShinglesData(vex_default_allocator(), &record);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Shingles)->Arg(4096)->Arg(65536);

// The empty line ends the headers, and the body is 600 bytes. Messages differ in the body alone.
std::string Message(uint32_t seed) {
    return "Subject: s\r\nContent-Type: text/plain\r\n\r\n" + Words(seed, 600) + "\r\n";
}

void BM_CheckMime(benchmark::State& state) {
    vex_engine::local_db::LocalDb base(vex_default_allocator(),
                                       const_cast<dynamic_context_t*>(vextest::SharedCodepageContext()));
    for (int64_t i = 0; i < state.range(0); ++i) {
        // Stored messages use seeds from 100 upwards and the query uses 7, so the query is not a
        // copy of a stored one.
        const std::string message = Message(static_cast<uint32_t>(i) + 100);
        uint64_t id = 0;
        base.AddMime(message.data(), message.size(), &id);
    }
    const std::string query = Message(7);
    for (auto _ : state) {
        uint64_t id = 0;
        benchmark::DoNotOptimize(base.CheckMime(query.data(), query.size(), &id));
    }
}
// Filling the base is untimed, but it is repeated whenever the library runs the function again.
BENCHMARK(BM_CheckMime)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
