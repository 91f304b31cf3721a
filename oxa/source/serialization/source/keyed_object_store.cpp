/*
 * Keeps objects in a storage node, one child node per key, and writes and reads each object
 * through the storage serializer. The factory creates a store and runs Initialize, which takes the
 * node and fetches the serializer; the caller gets the store only if that succeeds. Enumerators
 * made by a store walk the children of the same node by index, hold a reference to the store and
 * lock its mutex. Callers use UTF-16 keys, while the node names are the same text in UTF-8,
 * converted on each call.
 */
#include "oxa/serialization/keyed_object_store.h"

#include <mutex>
#include <string>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/serialization/serializer_services.h"
#include "oxa/serialization/storage_serializer.h"
#include "oxa/serialization/utf16_units.h"

namespace oxa {
namespace {

std::string NodeNameOf(const u16string_t& key) {
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
    // units. A key of 5 units gets a buffer of 15 bytes, which is then cut to the length the
    // conversion returns.
    std::string name(key.size() * 3, '\0');
    name.resize(Utf16UnitsToUtf8(key.data(), key.size(), name.data()));
    return name;
}

// A storage name (GetName or GetNodeName through `get`) decoded to UTF-16.
template <typename Get>
result_t KeyOf(Get get, u16string_t& key) {
    // The storage is asked twice: a null buffer yields the length, then a buffer of that size is
    // filled.
    uint32_t length = 0;
    result_t rc = get(nullptr, &length);
    if (Failed(rc)) return rc;
    std::string name(length, '\0');
    rc = get(name.data(), &length);
    if (Failed(rc)) return rc;
    // The second call may report a shorter length, which trims the name. A longer one is ignored,
    // so no more bytes are decoded than the buffer holds.
    name.resize(length < name.size() ? length : name.size());
    // Decoding goes to a local string first, so `key` keeps its old text when the name cannot be
    // converted.
    u16string_t decoded;
    rc = Utf8ToUtf16Converter::AppendTo(name.data(), name.data() + name.size(), decoded);
    if (Failed(rc)) return rc;
    key.assign(decoded.data(), decoded.size());
    return result::NoError;
}

class KeyedObjectStore;

// A cursor over the child nodes by position. It starts at -1, before the first child, so MoveNext
// has to run before GetKey or GetCurrent. No snapshot is taken: count, names and children are read
// from the node at each step, and changes made through the store show up in a running walk.
class KeyedObjectStoreEnumerator : public ObjectRootEx<FullServiceStrategy>, public IKeyedObjectStoreEnumerator {
public:
    using Interfaces = oxa::Interfaces<IKeyedObjectStoreEnumerator>;
    // The store is kept alive, so its mutex outlives every step.
    KeyedObjectStoreEnumerator(IServiceLocator* locator, IKeyedObjectStore* store, IStorageSerializer* serializer,
                               IStorage* node, std::recursive_mutex* mutex)
        : ObjectRootEx(locator), store_(store), serializer_(serializer), node_(node), mutex_(mutex) {}

    result_t Reset() override {
        std::lock_guard lock(*mutex_);
        cursor_ = -1;
        return result::NoError;
    }
    result_t MoveNext() override {
        std::lock_guard lock(*mutex_);
        // With two children the cursor goes from -1 to 0 and 1, each giving NoError, and then to
        // 2, which gives False.
        cursor_ = cursor_ < 0 ? 0 : cursor_ + 1;
        uint32_t count = 0;
        if (Failed(node_->GetNodeCount(&count))) return result::UnspecifiedError;
        return static_cast<uint32_t>(cursor_) >= count ? result::False : result::NoError;
    }
    result_t GetKey(u16string_t* key) override {
        std::lock_guard lock(*mutex_);
        if (!key) return result::InvalidArgument;
        if (cursor_ < 0) return result::InvalidIndex;
        const uint32_t index = static_cast<uint32_t>(cursor_);
        try {
            const result_t rc =
                KeyOf([&](char* b, uint32_t* l) { return node_->GetNodeName(index, b, l); }, *key);
            // The cursor is not compared with the child count here, so any failure to fetch or
            // decode the name is reported as InvalidIndex.
            return Failed(rc) ? result::InvalidIndex : rc;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t GetCurrent(u16string_t* key, OwnedObjectRef* object) override {
        std::lock_guard lock(*mutex_);
        if (!key || !object) return result::InvalidArgument;
        if (cursor_ < 0) return result::InvalidIndex;
        try {
            RefPtr<IStorage> child;
            if (Failed(node_->OpenNodeByIndex(static_cast<uint32_t>(cursor_), child.Out()))) {
                return result::InvalidIndex;
            }
            // The key is filled in before the object is read, so a failed deserialization still
            // leaves the new key behind.
            const result_t rc = KeyOf([&](char* b, uint32_t* l) { return child->GetName(b, l); }, *key);
            if (Failed(rc)) return rc;
            return serializer_->DeserializeRef(object, child.get());
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

private:
    RefPtr<IKeyedObjectStore> store_;
    RefPtr<IStorageSerializer> serializer_;
    RefPtr<IStorage> node_;
    std::recursive_mutex* mutex_;
    int32_t cursor_ = -1;
};

class KeyedObjectStore : public ObjectRootEx<FullServiceStrategy>, public IKeyedObjectStore {
public:
    using Interfaces = oxa::Interfaces<IKeyedObjectStore>;
    explicit KeyedObjectStore(IServiceLocator* locator) : ObjectRootEx(locator) {}

    // Refusing a null node here lets the other methods use node_ without a check of their own.
    result_t Initialize(IStorage* node) {
        if (!node) return result::InvalidArgument;
        std::lock_guard lock(mutex_);
        node_.Reset(node);
        return GetInterface(GetServiceLocator(), serializer_);
    }

    result_t LoadObject(const u16string_t* key, OwnedObjectRef* object) override {
        if (!key || !object) return result::InvalidArgument;
        std::lock_guard lock(mutex_);
        try {
            RefPtr<IStorage> child;
            const result_t rc = node_->OpenNode(NodeNameOf(*key).c_str(), child.Out());
            if (Failed(rc)) return rc;
            return serializer_->DeserializeRef(object, child.get());
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    // Replaces rather than merges: an existing child is deleted first, so nothing of the former
    // object mixes with the new one. After that delete, a later failure does not bring the former
    // object back.
    result_t StoreObject(const u16string_t* key, const ObjectRef* object) override {
        if (!key || !object) return result::InvalidArgument;
        std::lock_guard lock(mutex_);
        try {
            const std::string name = NodeNameOf(*key);
            RefPtr<IStorage> child;
            if (Succeeded(node_->OpenNode(name.c_str(), child.Out()))) {
                // The reference to the child is dropped before its node is deleted, here and on
                // the failure path below.
                child.Reset();
                const result_t rc = node_->DeleteNode(name.c_str());
                if (Failed(rc)) return rc;
            }
            result_t rc = node_->CreateNode(name.c_str(), child.Out());
            if (Failed(rc)) return rc;
            rc = serializer_->SerializeRef(object, child.get());
            // A half-written node is removed so that HasObject does not find the key. The result
            // of this delete is ignored, and the caller gets the serializer's error.
            if (Failed(rc)) {
                child.Reset();
                node_->DeleteNode(name.c_str());
            }
            return rc;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t RemoveObject(const u16string_t* key) override {
        if (!key) return result::InvalidArgument;
        std::lock_guard lock(mutex_);
        try {
            return node_->DeleteNode(NodeNameOf(*key).c_str());
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    // Any failure to open the child, not only a missing node, is answered with False.
    result_t HasObject(const u16string_t* key) override {
        if (!key) return result::InvalidArgument;
        std::lock_guard lock(mutex_);
        try {
            RefPtr<IStorage> child;
            return Succeeded(node_->OpenNode(NodeNameOf(*key).c_str(), child.Out())) ? result::NoError
                                                                                     : result::False;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t CreateEnumerator(IKeyedObjectStoreEnumerator** out) override;
    result_t Clear() override {
        std::lock_guard lock(mutex_);
        try {
            uint32_t count = 0;
            result_t rc = node_->GetNodeCount(&count);
            if (Failed(rc)) return rc;
            // Index 0 is deleted `count` times, which relies on the remaining children moving down
            // after each delete. Children a, b and c are each found at index 0 in turn.
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t length = 0;
                rc = node_->GetNodeName(0, nullptr, &length);
                if (Failed(rc)) return rc;
                std::string name(length, '\0');
                rc = node_->GetNodeName(0, name.data(), &length);
                if (Failed(rc)) return rc;
                rc = node_->DeleteNode(name.c_str());
                if (Failed(rc)) return rc;
            }
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

private:
    static result_t GetInterface(IServiceLocator* locator, RefPtr<IStorageSerializer>& out) {
        return locator->GetInterface(IStorageSerializer::iid, kStorageSerializerClassId, out.OutVoid());
    }

    RefPtr<IStorageSerializer> serializer_;
    RefPtr<IStorage> node_;
    // Recursive, so a thread already inside a store method can enter the store or one of its
    // enumerators again without blocking itself.
    std::recursive_mutex mutex_;
};

result_t KeyedObjectStore::CreateEnumerator(IKeyedObjectStoreEnumerator** out) {
    if (!out) return result::InvalidArgument;
    std::lock_guard lock(mutex_);
    if (!serializer_ || !node_) return result::Unexpected;
    try {
        // The new enumerator's first reference passes to the caller through `out`. The raw mutex
        // pointer stays valid because the enumerator also holds the store.
        auto* e = NewLocatorObject<KeyedObjectStoreEnumerator>(GetAllocator(), GetServiceLocator(),
                                                              static_cast<IKeyedObjectStore*>(this),
                                                              serializer_.get(), node_.get(), &mutex_);
        *out = e;
        return result::NoError;
    } catch (...) {
        return ExceptionToResultCode();
    }
}

class KeyedObjectStoreFactory : public ObjectRootEx<FullServiceStrategy>, public IKeyedObjectStoreFactory {
public:
    using Interfaces = oxa::Interfaces<IKeyedObjectStoreFactory>;
    explicit KeyedObjectStoreFactory(IServiceLocator* locator) : ObjectRootEx(locator) {}

    result_t CreateStore(IStorage* node, IKeyedObjectStore** out) override {
        if (!out) return result::InvalidArgument;
        try {
            auto* store = NewLocatorObject<KeyedObjectStore>(GetAllocator(), GetServiceLocator());
            // Adopt takes over the reference the new store came with, so a failed Initialize frees
            // the store on return. On success Detach passes that reference to the caller.
            RefPtr<IKeyedObjectStore> keep = RefPtr<IKeyedObjectStore>::Adopt(store);
            const result_t rc = store->Initialize(node);
            if (Failed(rc)) return rc;
            *out = keep.Detach();
            return result::NoError;
        } catch (...) {
            return TraceCurrentExceptionOnObject(*this);
        }
    }
};

}  // namespace

result_t CreateKeyedObjectStoreFactory(IServiceLocator* locator, iid_t id, void** out) {
    return CreateLocatorObject<KeyedObjectStoreFactory>(locator, id, out);
}

}  // namespace oxa
