#pragma once

// Services that make serializers with a class-description provider of the caller's choice.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/metadata.h"
#include "oxa/serialization/storage_serializer.h"

namespace oxa {

constexpr clsid_t kStorageSerializerClassId = 0x79131E29;
constexpr clsid_t kBinarySerializerClassId = 0x7BBEDF0D;
constexpr clsid_t kStorageSerializerServiceClassId = 0x66053A85;
constexpr clsid_t kBinarySerializerServiceClassId = 0xA5FD79B7;

struct IStorageSerializerService : IObject {
    static constexpr iid_t iid = 0xE2F30FB9;
    using base_interface = IObject;

    // The low byte of `use_registry`, when non-zero, also looks descriptions up in the registry.
    virtual result_t CreateStorageSerializer(IClassDescriptionProvider* provider, uint32_t use_registry,
                                             IStorageSerializerEx** out) = 0;

protected:
    ~IStorageSerializerService() = default;
};

struct IBinarySerializerService : IObject {
    static constexpr iid_t iid = 0xED899BA4;
    using base_interface = IObject;

    // `setting` must be 0 or 1.
    virtual result_t CreateBinarySerializer(IClassDescriptionProvider* provider, uint32_t setting,
                                            uint8_t use_registry, IBinarySerializerEx** out) = 0;

protected:
    ~IBinarySerializerService() = default;
};

// The class-table creation of the serializers (classes 0x79131E29 and 0x7BBEDF0D): no explicit
// provider, descriptions from the locator's registry, binary setting 0.
result_t CreateRegistryStorageSerializer(IServiceLocator* locator, iid_t id, void** out);
result_t CreateRegistryBinarySerializer(IServiceLocator* locator, iid_t id, void** out);

// The services, made with the locator's services and answering `id`.
result_t CreateStorageSerializerService(IServiceLocator* locator, iid_t id, void** out);
result_t CreateBinarySerializerService(IServiceLocator* locator, iid_t id, void** out);

}  // namespace oxa
