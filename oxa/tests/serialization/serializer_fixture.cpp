/*
 * Gives the serializer tests their common steps: putting services in the locator, making
 * serializers through the service factories, taking a record to bytes and back, and turning bytes
 * into hex text and back. Write and Read make a new serializer on each call, so no serializer
 * state passes from one to the other. Memory that Serialize or MakeRecord takes comes from the
 * fixture's allocator and must go back to it, or the leak checks in the tests fail.
 */
#include "serializer_fixture.h"

#include <cstdio>

namespace serialization_test {

std::string Hex(const Bytes& bytes) {
    std::string s;
    // Room for two digits and the terminating null, with one to spare.
    char b[4];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof(b), "%02X", x);
        if (!s.empty()) s += ' ';
        s += b;
    }
    return s;
}

// Takes two digits at a time and passes over spaces between pairs: "01 2A" gives the bytes 0x01
// and 0x2A. A single digit at the very end is ignored, and std::stoul throws on a pair that does
// not start as a hex number.
Bytes FromHex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == ' ') continue;
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        // Together with the loop's own step this moves past both digits.
        ++i;
    }
    return out;
}

SerializerFixture::SerializerFixture() {
    // The services are registered here, before a test body can call Binary or Storage, which pass
    // this locator on.
    locator.Provide(oxa::IAllocator::iid, &allocator);
    locator.Provide(oxa::ITracer::iid, &tracer);
}

oxa::RefPtr<oxa::IBinarySerializerEx> SerializerFixture::Binary(oxa::IClassDescriptionProvider* p,
                                                                uint8_t use_registry) {
    oxa::RefPtr<oxa::IBinarySerializerService> service;
    EXPECT_EQ(oxa::CreateBinarySerializerService(&locator, oxa::IBinarySerializerService::iid, service.OutVoid()), 0);
    oxa::RefPtr<oxa::IBinarySerializerEx> serializer;
    EXPECT_EQ(service->CreateBinarySerializer(p, 0, use_registry, serializer.Out()), 0);
    return serializer;
}

oxa::RefPtr<oxa::IStorageSerializerEx> SerializerFixture::Storage(oxa::IClassDescriptionProvider* p,
                                                                  uint32_t use_registry) {
    oxa::RefPtr<oxa::IStorageSerializerService> service;
    EXPECT_EQ(oxa::CreateStorageSerializerService(&locator, oxa::IStorageSerializerService::iid, service.OutVoid()),
              0);
    oxa::RefPtr<oxa::IStorageSerializerEx> serializer;
    EXPECT_EQ(service->CreateStorageSerializer(p, use_registry, serializer.Out()), 0);
    return serializer;
}

Bytes SerializerFixture::Write(const void* record, const oxa::ClassDescription* cls, uint32_t flags,
                               oxa::result_t* rc) {
    auto serializer = Binary();
    const oxa::ObjectRef ref{record, cls};
    oxa::ByteRange range{nullptr, nullptr};
    const oxa::result_t r = serializer->Serialize(&ref, &allocator, &flags, &range, nullptr);
    if (rc) *rc = r;
    // The buffer is touched only after success. It belongs to the caller, so its bytes are copied
    // out before it is freed through the allocator that Serialize was given.
    if (r < 0) return {};
    Bytes out(range.begin, range.end);
    allocator.Free(range.begin);
    return out;
}

oxa::result_t SerializerFixture::Read(const Bytes& stream, void* record, const oxa::ClassDescription* cls,
                                      uint32_t flags, uint32_t* consumed) {
    auto serializer = Binary();
    // DeserializeRef is called on the primary interface, while the service hands out the other
    // one, hence the query.
    oxa::RefPtr<oxa::IBinarySerializer> primary;
    EXPECT_EQ(oxa::Query(serializer.get(), primary), 0);
    const oxa::ConstByteRange range{stream.data(), stream.data() + stream.size()};
    oxa::OwnedObjectRef ref{record, cls, nullptr};
    // Starts at zero so that a failed read still gives the caller a defined count.
    uint32_t used = 0;
    const oxa::result_t r = primary->DeserializeRef(&range, &ref, &used, flags);
    if (consumed) *consumed = used;
    return r;
}

void* SerializerFixture::MakeRecord(const vextest::oxa::SampleRecord& sample) {
    void* record = sample.cls->operations->Create(nullptr, &allocator);
    sample.fill(record, &allocator);
    return record;
}

// Destroy ends the record's life but does not give back its memory, so Free must follow, on the
// allocator the record was created with.
void SerializerFixture::FreeRecord(void* record, const oxa::ClassDescription* cls, oxa::IAllocator* a) {
    cls->operations->Destroy(record);
    a->Free(record);
}

}  // namespace serialization_test
