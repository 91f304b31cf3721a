// The cloud packets of one message check: encoding and decoding a typical request2 packet and a
// response2 of three items (time and allocations per packet), and decoding a response of 1 MiB
// of blobs (throughput).

#include <benchmark/benchmark.h>

#include <string>

#include "cloud_records/Packet.h"
#include "dwc/encoding.h"
#include "testing/engine/counting_allocator.h"

namespace {

// 30 URLs of 100 bytes, 30 image signatures of 200 bytes, 10 digests, 20 lua strings.
dwc::CC_Packet Request(const VEXAllocator* alloc) {
    dwc::CC_Packet packet(alloc);
    packet.Select(dwc::CC_Packet::kRequest2);
    auto& items = *packet.Get_request2();
    // One item object is refilled for every entry: Select picks the kind, the getter of that same
    // kind fills it, PushBack adds it. A getter has to match the kind selected last.
    dwc::CC_Request2Item item(alloc);
    item.Select(1);
    for (uint64_t octet : {198, 51, 100, 7}) item.Get_sender_ip()->PushBack(octet);
    items.PushBack(item);
    item.Select(4);
    for (int i = 0; i < 30; ++i) {
        std::string url = "http://example.test/" + std::to_string(i) + "/";
        // Pads every URL to the same 100 bytes while the number in front keeps them distinct: for
        // i = 7 the text is 22 characters and 78 letters follow.
        url.resize(100, 'a');
        item.Get_urls()->PushBack(dwc::String(alloc, url.data(), static_cast<int64_t>(url.size())));
    }
    items.PushBack(item);
    item.Select(5);
    for (int i = 0; i < 30; ++i) {
        // Repeats the byte i 200 times. The first signature is all zero bytes, so the length has
        // to be passed along; a terminating zero could not mark the end.
        const std::string signature(200, static_cast<char>(i));
        item.Get_ivh_signatures()->EmplaceBack(12, dwc::OctetString(alloc, signature.data(), 200));
    }
    items.PushBack(item);
    item.Select(7);
    for (int i = 0; i < 10; ++i) {
        dwc::RAW_MD5Signature digest;
        // The differing first byte makes the ten digests distinct.
        digest.bytes[0] = static_cast<uint8_t>(i);
        item.Get_attachments_names_md5_summs()->PushBack(digest);
    }
    items.PushBack(item);
    item.Select(9);
    for (int i = 0; i < 20; ++i) {
        // The keys key0 to key19 differ, so each call adds an entry; with a repeated key there
        // would be fewer than 20.
        item.Get_lua_strings()->FindOrInsert(dwc::String(alloc, ("key" + std::to_string(i)).c_str()),
                                             dwc::String(alloc, "some value of the rules"));
    }
    items.PushBack(item);
    return packet;
}

// The item order is strings, blobs, strings. The blob count and size are the only things that
// vary, so one function serves both the small typical packet and the 1 MiB one.
dwc::CC_Packet Response(const VEXAllocator* alloc, int blobs, size_t blob_size) {
    dwc::CC_Packet packet(alloc);
    packet.Select(dwc::CC_Packet::kResponse2);
    auto& items = *packet.Get_response2();
    dwc::CC_Response2Item item(alloc);
    item.Select(1);
    item.Get_answer_strings()->FindOrInsert(dwc::String(alloc, "answer1"), dwc::String(alloc, "5"));
    item.Get_answer_strings()->FindOrInsert(dwc::String(alloc, "reason"), dwc::String(alloc, "listed"));
    items.PushBack(item);
    item.Select(2);
    const std::string blob(blob_size, 'b');
    for (int i = 0; i < blobs; ++i) {
        item.Get_pqm2responses_as_blobs()->PushBack(dwc::OctetString(alloc, blob.data(), static_cast<int64_t>(blob.size())));
    }
    items.PushBack(item);
    // Going back to the first kind after the blobs makes the decoder switch kinds twice within one
    // packet.
    item.Select(1);
    item.Get_answer_strings()->FindOrInsert(dwc::String(alloc, "k"), dwc::String(alloc, "v"));
    items.PushBack(item);
    return packet;
}

// Copies by length rather than as a C string, because an encoded packet may hold zero bytes. The
// copy lives outside the counting allocator.
std::string Encode(const dwc::CC_Packet& packet, const VEXAllocator* alloc) {
    TEString<char> out(alloc);
    packet.Encode(dwc::AppendToEStringSink, &out);
    return std::string(out.Data(), out.Length());
}

void Allocations(benchmark::State& state, const vextest::CountingAllocator& alloc, uint64_t before) {
    // The counter is the growth since before, divided by the iterations. If before was 500 and the
    // total is 12,500 after 1,000 iterations, it shows 12 per packet. Reallocations count like
    // allocations.
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(alloc.alloc_calls() + alloc.realloc_calls() - before), benchmark::Counter::kAvgIterations);
}

dwc::CC_Packet TypicalRequest(const VEXAllocator* alloc) {
    return Request(alloc);
}

// Fixes the extra arguments so that this has the same signature as TypicalRequest, which lets
// BM_Encode and BM_Decode take either one as a function pointer.
dwc::CC_Packet TypicalResponse(const VEXAllocator* alloc) {
    return Response(alloc, 1, 64);
}

void BM_Encode(benchmark::State& state, dwc::CC_Packet (*make)(const VEXAllocator*)) {
    vextest::CountingAllocator alloc;
    const dwc::CC_Packet packet = make(alloc);
    // Read after the packet is built, so the allocations of its construction stay out of the
    // figure.
    const uint64_t before = alloc.alloc_calls() + alloc.realloc_calls();
    for (auto _ : state) {
        // A new string for each pass, so the growth of the output buffer is measured every time
        // instead of only in the first pass.
        TEString<char> out(alloc);
        benchmark::DoNotOptimize(packet.Encode(dwc::AppendToEStringSink, &out));
    }
    Allocations(state, alloc, before);
}

void BM_Decode(benchmark::State& state, dwc::CC_Packet (*make)(const VEXAllocator*)) {
    vextest::CountingAllocator alloc;
    // The packet is built and encoded ahead of the count and the loop; only decoding is measured.
    const std::string bytes = Encode(make(alloc), alloc);
    const uint64_t before = alloc.alloc_calls() + alloc.realloc_calls();
    for (auto _ : state) {
        // Each pass decodes into a new packet, so no storage is left over from the pass before.
        // Its construction and destruction are part of the time.
        dwc::CC_Packet packet(alloc);
        benchmark::DoNotOptimize(
            packet.Decode(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size())));
    }
    Allocations(state, alloc, before);
}

BENCHMARK_CAPTURE(BM_Encode, request2, TypicalRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, request2, TypicalRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, response2, TypicalResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, response2, TypicalResponse)->Unit(benchmark::kMicrosecond);

void BM_DecodeMebibyteOfBlobs(benchmark::State& state) {
    vextest::CountingAllocator alloc;
    // 256 blobs of 4,096 bytes make 1,048,576 bytes of content.
    const std::string bytes = Encode(Response(alloc, 256, 4096), alloc);
    for (auto _ : state) {
        dwc::CC_Packet packet(alloc);
        benchmark::DoNotOptimize(
            packet.Decode(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size())));
    }
    // Uses the encoded size, which is a little over 1 MiB because of the strings and the
    // encoding's own bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeMebibyteOfBlobs)->Unit(benchmark::kMicrosecond);

}  // namespace
