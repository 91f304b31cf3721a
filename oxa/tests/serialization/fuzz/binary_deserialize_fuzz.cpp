// Binary streams come back from disk: every input must end in a result code, read nothing past
// its end and leave nothing allocated.
//
// Byte 0 chooses the reader: the low nibble a test record's class (given, or from the stream's
// unique_id when bit 4 is set), bit 5 the stream format. The rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "oxa/rtl/object_impl.h"
#include "oxa/serialization/serializer_services.h"
#include "testing/oxa/plain_host.h"
#include "testing/oxa/test_records.h"

namespace {

namespace tr = vextest::oxa;

struct Fuzzer {
    Fuzzer() {
        oxa::RefPtr<oxa::IBinarySerializerService> service;
        if (oxa::CreateBinarySerializerService(&host, oxa::IBinarySerializerService::iid, service.OutVoid()) < 0 ||
            service->CreateBinarySerializer(&provider, 0, 0, serializer.Out()) < 0 ||
            oxa::Query(serializer.get(), primary) < 0) {
            std::abort();
        }
    }
    tr::PlainHost host;
    tr::TestClassProvider provider;
    oxa::RefPtr<oxa::IBinarySerializerEx> serializer;
    oxa::RefPtr<oxa::IBinarySerializer> primary;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fuzzer fuzzer;
    if (size == 0) return 0;
    const auto& samples = tr::SampleRecords();
    const tr::SampleRecord& sample = samples[(data[0] & 0x0F) % samples.size()];
    const bool from_stream = (data[0] & 0x10) != 0;
    const uint32_t flags = (data[0] & 0x20) ? oxa::binary_flags::BinaryStreamFormat : 0;
    // Exactly the stream's bytes, so that a read past them is caught.
    const std::vector<uint8_t> stream(data + 1, data + size);
    const oxa::ConstByteRange range{stream.data(), stream.data() + stream.size()};

    const int64_t live = fuzzer.host.live_blocks();
    oxa::OwnedObjectRef ref{nullptr, from_stream ? nullptr : sample.cls, nullptr};
    uint32_t consumed = 0;
    const oxa::result_t r = fuzzer.primary->DeserializeRef(&range, &ref, &consumed, flags);
    if (consumed > stream.size()) __builtin_trap();
    if (r >= 0 && ref.object) {
        ref.cls->operations->Destroy(ref.object);
        ref.allocator->Free(ref.object);
        ref.allocator->Release();
    } else if (ref.object) {
        __builtin_trap();  // a failed read hands out nothing
    }
    if (fuzzer.host.live_blocks() != live) __builtin_trap();
    return 0;
}
