/*
 * Times the varint and string encoders and decoders purely in memory. The encoders send their
 * output through a write callback into a fixed array, and the decoders read back what was encoded
 * there during setup. An encoding loop has to rewind the buffer before each pass, or the output of
 * successive passes would pile up. The string cases also report allocations per operation, with
 * the counts reset after setup so that only the loop is charged.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "dwc/encoding.h"
#include "dwc/string_atom.h"
#include "testing/engine/counting_allocator.h"

namespace {

// A fixed buffer the encoders write into, rewound for every record.
struct Buffer {
    uint8_t bytes[512];
    int64_t length = 0;

    // Appends at length and reports all n bytes as taken. The caller has to keep what is written
    // between rewinds within the 512 bytes.
    static int64_t Write(const void* data, int64_t n, void* context) {
        auto* buffer = static_cast<Buffer*>(context);
        std::memcpy(buffer->bytes + buffer->length, data, static_cast<size_t>(n));
        buffer->length += n;
        return n;
    }
};

// A typical string field of a cloud record: 200 bytes of a URL-like text.
std::string TypicalText() {
    std::string text = "https://mail.example.com/track?id=";
    // The prefix has 34 characters, so the first one added is 'a' + 34 % 26, which is 'i'. The
    // text stops at exactly 200.
    while (text.size() < 200)
        text.push_back(static_cast<char>('a' + text.size() % 26));
    return text;
}

void ReportAllocations(benchmark::State& state, const vextest::CountingAllocator& allocator) {
    // Reallocations count the same as allocations, and kAvgIterations divides the total by the
    // number of iterations.
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(allocator.alloc_calls() + allocator.realloc_calls()),
                           benchmark::Counter::kAvgIterations);
}

void BM_VarintWrite(benchmark::State& state) {
    Buffer buffer;
    // Spans short to longest: at seven bits to the byte these take 1, 1, 2, 3, 6 and 10 bytes.
    const uint64_t values[] = {1, 127, 300, 70000, 1ull << 35, UINT64_MAX};
    int64_t bytes = 0;
    for (auto _ : state) {
        buffer.length = 0;
        for (uint64_t value : values)
            bytes += dwc::varint_write(value, &Buffer::Write, &buffer).count;
        benchmark::DoNotOptimize(buffer.bytes);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_VarintWrite);

void BM_VarintRead(benchmark::State& state) {
    Buffer buffer;
    // Written once without rewinding, so the values lie end to end for the loop to walk.
    for (uint64_t value : {1ull, 127ull, 300ull, 70000ull, 1ull << 35, ~0ull}) {
        dwc::varint_write(value, &Buffer::Write, &buffer);
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        int64_t at = 0;
        while (at < buffer.length) {
            uint64_t value = 0;
            // The returned count moves the position to the next value, and the remaining length
            // bounds each read.
            at += dwc::varint_read(&value, buffer.bytes + at, buffer.length - at).count;
            benchmark::DoNotOptimize(value);
        }
        bytes += at;
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_VarintRead);

void BM_StringEncode(benchmark::State& state) {
    vextest::CountingAllocator allocator;
    const std::string text = TypicalText();
    dwc::String value = dwc::StringFromBuffer(allocator, text.data(), static_cast<int64_t>(text.size()));
    allocator.ResetCounts();
    Buffer buffer;
    int64_t bytes = 0;
    for (auto _ : state) {
        buffer.length = 0;
        bytes += value.Encode(&Buffer::Write, &buffer).count;
        benchmark::DoNotOptimize(buffer.bytes);
    }
    state.SetBytesProcessed(bytes);
    ReportAllocations(state, allocator);
}
BENCHMARK(BM_StringEncode);

// Each record read makes its string value afresh, as the record decoders do.
void BM_StringDecode(benchmark::State& state) {
    vextest::CountingAllocator allocator;
    const std::string text = TypicalText();
    Buffer encoded;
    dwc::StringFromBuffer(allocator, text.data(), static_cast<int64_t>(text.size()))
        .Encode(&Buffer::Write, &encoded);
    allocator.ResetCounts();
    int64_t bytes = 0;
    for (auto _ : state) {
        // Constructed and destroyed inside the loop, so the time includes obtaining and freeing
        // its storage.
        dwc::String value(allocator);
        bytes += value.Decode(encoded.bytes, encoded.length).count;
        benchmark::DoNotOptimize(value.Data());
    }
    state.SetBytesProcessed(bytes);
    ReportAllocations(state, allocator);
}
BENCHMARK(BM_StringDecode);

}  // namespace
