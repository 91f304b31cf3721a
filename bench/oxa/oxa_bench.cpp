// Hot framework paths: text conversion, trace records and reference counting.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/trace.h"

namespace {

// Times text conversion in both directions, trace records that are refused or delivered, and
// reference counting on one shared object. A converter benchmark builds its text, converts it into
// a fresh string on each pass and divides an allocation count by the iterations. The UTF-16 writer
// is counted by the allocator handed to its string, the UTF-8 writer by this process-wide tally,
// which the replaced operator new raises. The trace benchmarks write through a stream into a
// tracer on the stack, and the counting benchmark shares one object between threads.
std::atomic<int64_t> g_heap_allocations{0};

}  // namespace

// std::string's allocations, for the allocations-per-conversion figure of the UTF-8 writer.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    // Relaxed order is enough because the tally guards no other data; just the atomicity of the
    // addition matters.
    g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would pass for exhaustion here, so a request for zero bytes
    // asks for one.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both delete forms must go to free, because the replaced operator new takes its memory from
// malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Lives on the benchmark's stack, so AddRef and Release return a constant and never destroy it.
// The count rises in Allocate alone; growth through Reallocate is not in the allocs/conv figure.
class BenchAllocator : public oxa::IAllocator {
public:
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    oxa::result_t QueryInterface(oxa::iid_t, void**) override { return oxa::result::InterfaceNotSupported; }
    void* Allocate(size_t size) override {
        ++allocations;
        return std::malloc(size);
    }
    void* Reallocate(void* block, size_t size) override { return std::realloc(block, size); }
    void Free(void* block) override { std::free(block); }
    int64_t allocations = 0;
};

// The phrase is 72 bytes and the size is tested before each append, so 228 repeats give 16416
// bytes.
std::string AsciiText() {
    std::string s;
    while (s.size() < 16 * 1024) s += "Subject: weekly report of the mail filter, nothing unusual to see here. ";
    return s;
}

// Each 36-byte phrase mixes sequences of one to four bytes and becomes 23 UTF-16 units, the emoji
// taking two. 456 repeats give 16416 bytes, the same size as the ASCII text, so the two rates
// compare directly.
std::string MixedText() {
    std::string s;
    while (s.size() < 16 * 1024) s += "caf\xC3\xA9 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 text ";
    return s;
}

void Utf8ToUtf16(benchmark::State& state, const std::string& text) {
    BenchAllocator allocator;
    for (auto _ : state) {
        // A new string on each pass makes every conversion pay for its own growth; a reused one
        // would keep its room after the first.
        oxa::u16string_t out(&allocator);
        oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["allocs/conv"] = static_cast<double>(allocator.allocations) / static_cast<double>(state.iterations());
}

// The input is converted to UTF-16 before the tally is read, so preparing it does not count. The
// rate is in UTF-16 bytes: the ASCII text has 16416 units, hence 32832 bytes a pass.
void Utf16ToUtf8(benchmark::State& state, const std::string& text) {
    oxa::u16string_t units;
    oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), units);
    const int64_t before = g_heap_allocations.load();
    for (auto _ : state) {
        std::string out;
        oxa::Utf16ToUtf8Converter::Convert(units.begin(), units.end(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * units.size() * sizeof(char16_t)));
    state.counters["allocs/conv"] =
        static_cast<double>(g_heap_allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_Utf8ToUtf16_Ascii(benchmark::State& state) { Utf8ToUtf16(state, AsciiText()); }
void BM_Utf8ToUtf16_Mixed(benchmark::State& state) { Utf8ToUtf16(state, MixedText()); }
void BM_Utf16ToUtf8_Ascii(benchmark::State& state) { Utf16ToUtf8(state, AsciiText()); }
void BM_Utf16ToUtf8_Mixed(benchmark::State& state) { Utf16ToUtf8(state, MixedText()); }
BENCHMARK(BM_Utf8ToUtf16_Ascii);
BENCHMARK(BM_Utf8ToUtf16_Mixed);
BENCHMARK(BM_Utf16ToUtf8_Ascii);
BENCHMARK(BM_Utf16ToUtf8_Mixed);

// A host tracer that lends one buffer and drops the line, so the figure is the client side's.
class NullTracer : public oxa::ITracer {
public:
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    oxa::result_t QueryInterface(oxa::iid_t, void**) override { return oxa::result::InterfaceNotSupported; }
    oxa::result_t OpenRecord(int32_t level, char** buffer, size_t size) override {
        // A higher level number means less important: anything above the threshold is refused, as
        // is a request larger than the single buffer. Since that buffer is lent to each record,
        // two records must not be open at once.
        if (level > threshold || size > sizeof(buffer_)) return oxa::result::False;
        *buffer = buffer_;
        return 0;
    }
    // Reading the last written byte keeps the text from being optimised away; a length of 0 falls
    // back to index 0 instead of wrapping.
    void CommitRecord(char* buffer, size_t length) override { benchmark::DoNotOptimize(buffer[length ? length - 1 : 0]); }
    int32_t threshold = 500;

private:
    char buffer_[4096];
};

// Relies on Debug being numerically above the tracer's threshold of 500; raising the threshold
// would turn this into a second delivery benchmark.
void BM_TraceRecord_Filtered(benchmark::State& state) {
    NullTracer tracer;
    for (auto _ : state) {
        oxa::TraceRecord record(&tracer, oxa::trace_level::Debug);
        oxa::TextFormatStream stream(record);
        stream << "session " << 42u << " finished with " << int32_t{-1};
    }
}
BENCHMARK(BM_TraceRecord_Filtered);

void BM_TraceRecord_Delivered200Bytes(benchmark::State& state) {
    NullTracer tracer;
    // Built outside the loop so that its allocation is not timed. With the 16 characters of the
    // prefix it makes 196, and the result code brings the line to about 200.
    const std::string part(180, 'x');
    for (auto _ : state) {
        oxa::TraceRecord record(&tracer, oxa::trace_level::Error);
        oxa::TextFormatStream stream(record);
        stream << "scan id " << 123456u << ": ";
        stream.WriteText(part.data(), part.size());
        oxa::WriteResultCode(stream, oxa::result::FileNotFound);
    }
}
BENCHMARK(BM_TraceRecord_Delivered200Bytes);

struct IPlain : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x0be0c0de;
    using base_interface = oxa::IObject;
    virtual int Get() = 0;
};

class Plain : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public IPlain {
public:
    using Interfaces = oxa::Interfaces<IPlain>;
    int Get() override { return 1; }
};

oxa::Object<Plain>* g_shared = nullptr;

// Thread 0 creates and destroys the object for all threads. This works because the library lets no
// thread into the loop before each has reached it, and lets none out before each has finished.
void BM_AddRefReleaseQuery(benchmark::State& state) {
    if (state.thread_index() == 0) g_shared = new oxa::Object<Plain>();
    IPlain* object = nullptr;
    for (auto _ : state) {
        // Other threads may get here before thread 0 has made the object, so the pointer is read
        // inside the loop, past the starting barrier.
        if (!object) object = g_shared;
        object->AddRef();
        void* out = nullptr;
        object->QueryInterface(IPlain::iid, &out);
        // QueryInterface hands out a counted reference, which has to be given back on each pass or
        // the object would outlive the final Release.
        static_cast<IPlain*>(out)->Release();
        object->Release();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3);
    if (state.thread_index() == 0) {
        g_shared->Release();
        g_shared = nullptr;
    }
}
// With 8 threads the same counter is contended, and wall time shows the throughput of all threads
// together.
BENCHMARK(BM_AddRefReleaseQuery)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
