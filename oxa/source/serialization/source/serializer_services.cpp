/*
 * Turns construction that throws into calls that return result codes. The two service classes
 * build a serializer around the caller's class description provider and pass on their own locator,
 * while the registry functions build one with no provider and the registry switched on. The
 * remaining two functions create the services themselves.
 */
#include "oxa/serialization/serializer_services.h"

#include <exception>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/service_strategy.h"
#include "serializer_objects.h"

namespace oxa {
namespace {

// A failed creation is traced against the service object, and the caller's pointer is assigned
// only once construction has succeeded.
class StorageSerializerService : public ObjectRootEx<FullServiceStrategy>, public IStorageSerializerService {
public:
    using Interfaces = oxa::Interfaces<IStorageSerializerService>;
    explicit StorageSerializerService(IServiceLocator* locator) : ObjectRootEx(locator) {}

    // Only the low byte of use_registry counts: 0x101 is passed on as 1, but 0x100 as 0.
    result_t CreateStorageSerializer(IClassDescriptionProvider* provider, uint32_t use_registry,
                                     IStorageSerializerEx** out) override {
        try {
            *out = NewStorageSerializer(GetServiceLocator(), provider, static_cast<uint8_t>(use_registry & 0xFF));
            return result::NoError;
        } catch (const std::exception&) {
            return TraceErrorText(*this);
        }
    }
};

class BinarySerializerService : public ObjectRootEx<FullServiceStrategy>, public IBinarySerializerService {
public:
    using Interfaces = oxa::Interfaces<IBinarySerializerService>;
    explicit BinarySerializerService(IServiceLocator* locator) : ObjectRootEx(locator) {}

    result_t CreateBinarySerializer(IClassDescriptionProvider* provider, uint32_t setting, uint8_t use_registry,
                                    IBinarySerializerEx** out) override {
        try {
            *out = NewBinarySerializer(GetServiceLocator(), provider, setting, use_registry);
            return result::NoError;
        } catch (const std::exception&) {
            return TraceErrorText(*this);
        }
    }
};

}  // namespace

// Hands out `id` of a new object made by `make`; what construction raises is traced and returned.
template <typename Make>
result_t HandOutNew(IServiceLocator* locator, iid_t id, void** out, Make make) {
    // Stays null if make throws, so the failure path has nothing to release.
    IObject* object = nullptr;
    try {
        object = make();
    } catch (const std::exception&) {
        return TraceCurrentExceptionVia(locator);
    }
    // The query runs while the creation reference is still held. Releasing that reference
    // afterwards leaves the caller as owner, or frees the object when the id is not supported.
    const result_t r = object->QueryInterface(id, out);
    object->Release();
    return r;
}

result_t CreateRegistryStorageSerializer(IServiceLocator* locator, iid_t id, void** out) {
    return HandOutNew(locator, id, out, [locator] { return NewStorageSerializer(locator, nullptr, 1); });
}

// The setting is fixed at 0 here; a caller needing another value goes through
// BinarySerializerService.
result_t CreateRegistryBinarySerializer(IServiceLocator* locator, iid_t id, void** out) {
    return HandOutNew(locator, id, out, [locator] { return NewBinarySerializer(locator, nullptr, 0, 1); });
}

result_t CreateStorageSerializerService(IServiceLocator* locator, iid_t id, void** out) {
    return CreateHeapObject<StorageSerializerService>(locator, id, out);
}

result_t CreateBinarySerializerService(IServiceLocator* locator, iid_t id, void** out) {
    return CreateHeapObject<BinarySerializerService>(locator, id, out);
}

}  // namespace oxa
