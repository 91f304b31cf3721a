#pragma once

// Described objects kept under UTF-16 keys, one child node of a storage node per key, written
// by the storage serializer that the locator makes for class 0x79131E29.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/serialization/metadata.h"
#include "oxa/serialization/storage.h"

namespace oxa {

constexpr clsid_t kKeyedObjectStoreFactoryClassId = 0x3138F78D;

struct IKeyedObjectStoreEnumerator : IObject {
    static constexpr iid_t iid = 0xA548C767;
    using base_interface = IObject;

    virtual result_t Reset() = 0;
    // False past the last entry.
    virtual result_t MoveNext() = 0;
    // InvalidIndex before the first MoveNext.
    virtual result_t GetKey(u16string_t* key) = 0;
    virtual result_t GetCurrent(u16string_t* key, OwnedObjectRef* object) = 0;

protected:
    ~IKeyedObjectStoreEnumerator() = default;
};

struct IKeyedObjectStore : IObject {
    static constexpr iid_t iid = 0xDE276F45;
    using base_interface = IObject;

    virtual result_t LoadObject(const u16string_t* key, OwnedObjectRef* object) = 0;
    // Replaces an entry of the key; a failed write leaves no entry of it.
    virtual result_t StoreObject(const u16string_t* key, const ObjectRef* object) = 0;
    virtual result_t RemoveObject(const u16string_t* key) = 0;
    // 0 when present, False otherwise.
    virtual result_t HasObject(const u16string_t* key) = 0;
    virtual result_t CreateEnumerator(IKeyedObjectStoreEnumerator** out) = 0;
    virtual result_t Clear() = 0;

protected:
    ~IKeyedObjectStore() = default;
};

struct IKeyedObjectStoreFactory : IObject {
    static constexpr iid_t iid = 0x6E70FD8A;
    using base_interface = IObject;

    virtual result_t CreateStore(IStorage* node, IKeyedObjectStore** out) = 0;

protected:
    ~IKeyedObjectStoreFactory() = default;
};

// The factory of the class table (kind 1).
result_t CreateKeyedObjectStoreFactory(IServiceLocator* locator, iid_t id, void** out);

}  // namespace oxa
