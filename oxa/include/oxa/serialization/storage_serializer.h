#pragma once

// Described records in a tree storage: a field becomes a named value, a nested record a named
// child node, a container a child node with one item per element.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/serialization/error_report.h"
#include "oxa/serialization/metadata.h"
#include "oxa/serialization/storage.h"

namespace oxa {

namespace storage_flags {
constexpr uint32_t SkipUniqueId = 0x1;
constexpr uint32_t StrictRead = 0x2;
}  // namespace storage_flags

struct IStorageSerializer : IObject {
    static constexpr iid_t iid = 0x16FB48D6;
    using base_interface = IObject;

    virtual result_t Serialize(IStorage* node, const void* object, const ClassDescription* cls) = 0;
    virtual result_t SerializeRef(const ObjectRef* ref, IStorage* node) = 0;
    // A null *object is created; a null class is taken from the stored "unique_id".
    virtual result_t Deserialize(IStorage* node, void** object, const ClassDescription* cls) = 0;
    virtual result_t DeserializeRef(OwnedObjectRef* ref, IStorage* node) = 0;

protected:
    ~IStorageSerializer() = default;
};

struct IStorageSerializerEx : IObject {
    static constexpr iid_t iid = 0x7CC64BFF;
    using base_interface = IObject;

    virtual result_t Serialize(const ObjectRef* ref, IStorage* node, uint32_t flags,
                               IStorageSerializationError** error) = 0;
    virtual result_t Deserialize(OwnedObjectRef* ref, IStorage* node, uint32_t flags,
                                 IStorageSerializationError** error) = 0;

protected:
    ~IStorageSerializerEx() = default;
};

}  // namespace oxa
