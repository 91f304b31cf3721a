#pragma once

// The compact byte stream of a described record: values in field order with base-128 integers,
// nested records in 4-byte size frames so that readers of older or newer descriptions still find
// the next record.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/serialization/error_report.h"
#include "oxa/serialization/metadata.h"

namespace oxa {

namespace binary_flags {
constexpr uint32_t BinaryNoSizePrefixes = 0x8;
constexpr uint32_t BinaryNoHeader = 0x10;
constexpr uint32_t BinaryMeasure = 0x100;
constexpr uint32_t BinaryAbsoluteSizes = 0x100000;
constexpr uint32_t BinaryStreamFormat = 0x200000;
}  // namespace binary_flags

struct ByteRange {
    uint8_t* begin;
    uint8_t* end;
};
struct ConstByteRange {
    const uint8_t* begin;
    const uint8_t* end;
};
struct BinaryFlagsAndVersion {
    uint32_t flags;
    uint32_t version;
};

struct IBinarySerializer : IObject {
    static constexpr iid_t iid = 0x239FC1DB;
    using base_interface = IObject;

    // SerializeRef with flags 0.
    virtual result_t Serialize(const void* object, const ClassDescription* cls, IAllocator* allocator,
                               uint8_t** buffer, uint32_t* size) = 0;
    // Into *buffer (*size bytes; none when null), grown through the allocator when one is given.
    virtual result_t SerializeRef(const ObjectRef* ref, IAllocator* allocator, uint8_t** buffer, uint32_t* size,
                                  uint32_t flags) = 0;
    virtual result_t Deserialize(const uint8_t* data, uint32_t size, void** object, const ClassDescription* cls) = 0;
    // Reads one stream from the range, which is left unchanged.
    virtual result_t DeserializeRef(const ConstByteRange* range, OwnedObjectRef* ref, uint32_t* consumed,
                                    uint32_t flags) = 0;

protected:
    ~IBinarySerializer() = default;
};

struct IBinarySerializerEx : IObject {
    static constexpr iid_t iid = 0x08C25A9C;
    using base_interface = IObject;

    // An empty range means no buffer; on success the range is the stream.
    virtual result_t Serialize(const ObjectRef* ref, IAllocator* allocator, const uint32_t* flags, ByteRange* range,
                               IBinarySerializationError** error) = 0;
    virtual result_t GetSerializedSize(const ObjectRef* ref, const uint32_t* flags, uint32_t* size,
                                       IBinarySerializationError** error) = 0;
    // Once the header has been read the range's end is begin + the bytes consumed.
    virtual result_t Deserialize(OwnedObjectRef* ref, BinaryFlagsAndVersion* flags, ConstByteRange* range,
                                 IBinarySerializationError** error) = 0;

protected:
    ~IBinarySerializerEx() = default;
};

}  // namespace oxa
