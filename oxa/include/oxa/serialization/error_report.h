#pragma once

// Reports of the failures a serializer met while walking a record: the code, the class and field
// being walked, and the storage node or stream offset. A call's reports form a chain.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/serialization/metadata.h"
#include "oxa/serialization/storage.h"

namespace oxa {

struct SerializationErrorLocation {
    string_t class_name;
    string_t field_name;
    // 1 when the field's flags carry nothing above the 12-bit type kind.
    uint8_t plain_field = 0;
    int32_t item_index = -1;
    ClassDescription class_info{};
    FieldDescription field_info{};
};

struct ISerializationError : IObject {
    static constexpr iid_t iid = 0x04850B50;
    using base_interface = IObject;

    virtual result_t GetResult(result_t* code) = 0;
    virtual result_t GetDescription(u16string_t* text) = 0;

protected:
    ~ISerializationError() = default;
};

struct IStorageSerializationError : IObject {
    static constexpr iid_t iid = 0xFEC74DE4;
    using base_interface = IObject;

    virtual result_t GetNode(IStorage** node) = 0;
    virtual result_t GetLocation(SerializationErrorLocation* location) = 0;
    // The next report, or null and False at the end of the chain.
    virtual result_t GetNext(IStorageSerializationError** next) = 0;

protected:
    ~IStorageSerializationError() = default;
};

struct IBinarySerializationError : IObject {
    static constexpr iid_t iid = 0x8A6B996D;
    using base_interface = IObject;

    virtual result_t GetOffset(int32_t* offset) = 0;
    virtual result_t GetLocation(SerializationErrorLocation* location) = 0;
    virtual result_t GetNext(IBinarySerializationError** next) = 0;

protected:
    ~IBinarySerializationError() = default;
};

}  // namespace oxa
