// The serializers on a 30-field record with strings and a 100-element container: binary writing,
// measuring and reading (MB/s of stream, host allocations per call), and records/s into an
// in-memory tree storage. Set beside Serialize, GetSerializedSize shows what measuring first costs.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "oxa/serialization/serializer_services.h"
#include "testing/oxa/memory_storage.h"
#include "testing/oxa/plain_host.h"
#include "testing/oxa/test_records.h"

namespace {

namespace tr = vextest::oxa;

// Measures the binary and storage serializers on one wide record, each benchmark with its own set
// of host, serializers and record. The constructor asks the services for the serializers and then
// fills the record; a benchmark reads the host's allocation count, runs its loop and hands both to
// the reporting function. Setup is therefore outside the counted span. The host is declared first
// and so destroyed last, after the serializers and the strings that use its allocator. The object
// reference points into the same instance, so a copy would still refer to the original's record.
struct Setup {
    Setup() {
        oxa::RefPtr<oxa::IBinarySerializerService> binary_service;
        oxa::CreateBinarySerializerService(&host, oxa::IBinarySerializerService::iid, binary_service.OutVoid());
        binary_service->CreateBinarySerializer(&provider, 0, 0, binary.Out());
        // A second interface of the same serializer object; reading goes through it, while writing
        // and measuring use the first.
        oxa::Query(binary.get(), primary);
        oxa::RefPtr<oxa::IStorageSerializerService> storage_service;
        oxa::CreateStorageSerializerService(&host, oxa::IStorageSerializerService::iid, storage_service.OutVoid());
        storage_service->CreateStorageSerializer(&provider, 0, storage.Out());
        tr::FillWide(record);
        // Strings on the host allocator, so that their copies show among the allocations.
        for (auto& s : record.s) s = oxa::string_t(s.c_str(), host.allocator());
    }
    tr::PlainHost host;
    tr::TestClassProvider provider;
    oxa::RefPtr<oxa::IBinarySerializerEx> binary;
    oxa::RefPtr<oxa::IBinarySerializer> primary;
    oxa::RefPtr<oxa::IStorageSerializerEx> storage;
    tr::Wide record;
    const oxa::ObjectRef ref{&record, &tr::classes::kWide};
};

// Takes the difference between the host's present count and the one read before the loop, so it
// must be called before anything else allocates from the host. For example, 3000 new allocations
// over 1000 iterations report 3.
void Report(benchmark::State& state, Setup& s, int64_t allocations_before, size_t stream_bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream_bytes));
    state.counters["allocs/call"] =
        static_cast<double>(s.host.allocations() - allocations_before) / static_cast<double>(state.iterations());
}

// Measures with flags 0, the value the writing benchmarks pass too; other flags there could make
// this size the wrong one for their streams.
uint32_t StreamSize(Setup& s) {
    uint32_t size = 0;
    const uint32_t flags = 0;
    s.binary->GetSerializedSize(&s.ref, &flags, &size, nullptr);
    return size;
}

void BM_BinarySerialize(benchmark::State& state) {
    Setup s;
    const uint32_t flags = 0;
    const int64_t before = s.host.allocations();
    for (auto _ : state) {
        // An empty range together with an allocator makes the serializer provide the buffer, so
        // the caller owns it and frees it through the same allocator on each pass.
        oxa::ByteRange range{nullptr, nullptr};
        s.binary->Serialize(&s.ref, s.host.allocator(), &flags, &range, nullptr);
        benchmark::DoNotOptimize(range.begin);
        s.host.allocator()->Free(range.begin);
    }
    Report(state, s, before, StreamSize(s));
}
BENCHMARK(BM_BinarySerialize);

void BM_BinarySerializeIntoCallerRoom(benchmark::State& state) {
    Setup s;
    // Sized once by measuring, so that the timed calls need no buffer of their own.
    std::string room(StreamSize(s), '\0');
    const uint32_t flags = 0;
    const int64_t before = s.host.allocations();
    for (auto _ : state) {
        auto* begin = reinterpret_cast<uint8_t*>(room.data());
        // The range is passed by address and may come back changed, so it is set to the full room
        // again before each call.
        oxa::ByteRange range{begin, begin + room.size()};
        // No allocator is given: the output has to fit the room supplied in the range.
        s.binary->Serialize(&s.ref, nullptr, &flags, &range, nullptr);
        benchmark::DoNotOptimize(range.end);
    }
    Report(state, s, before, room.size());
}
BENCHMARK(BM_BinarySerializeIntoCallerRoom);

// The same record and flags as in the writing benchmarks, so the time can be set against theirs
// directly.
void BM_BinaryGetSerializedSize(benchmark::State& state) {
    Setup s;
    const uint32_t flags = 0;
    const int64_t before = s.host.allocations();
    uint32_t size = 0;
    for (auto _ : state) {
        s.binary->GetSerializedSize(&s.ref, &flags, &size, nullptr);
        benchmark::DoNotOptimize(size);
    }
    Report(state, s, before, size);
}
BENCHMARK(BM_BinaryGetSerializedSize);

void BM_BinaryDeserializeRef(benchmark::State& state) {
    Setup s;
    const uint32_t flags = 0;
    oxa::ByteRange stream{nullptr, nullptr};
    // The stream is written before the allocation count is read, so its buffer stays out of the
    // figure. It must live until the loop is over, as the input range only points into it.
    s.binary->Serialize(&s.ref, s.host.allocator(), &flags, &stream, nullptr);
    const oxa::ConstByteRange range{stream.begin, stream.end};
    // One target serves all passes, so from the second pass on the reader meets a record that
    // already holds values.
    tr::Wide target;
    const int64_t before = s.host.allocations();
    for (auto _ : state) {
        oxa::OwnedObjectRef ref{&target, &tr::classes::kWide, nullptr};
        uint32_t consumed = 0;
        s.primary->DeserializeRef(&range, &ref, &consumed, 0);
        benchmark::DoNotOptimize(consumed);
    }
    Report(state, s, before, static_cast<size_t>(stream.end - stream.begin));
    s.host.allocator()->Free(stream.begin);
}
BENCHMARK(BM_BinaryDeserializeRef);

void BM_StorageSerializeIntoMemory(benchmark::State& state) {
    Setup s;
    for (auto _ : state) {
        // The tree is made and dropped within the pass, so the records/s figure includes building
        // and destroying the storage.
        auto root = tr::NewMemoryStorage();
        s.storage->Serialize(&s.ref, root.get(), 0, nullptr);
        benchmark::DoNotOptimize(root.get());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StorageSerializeIntoMemory);

}  // namespace
