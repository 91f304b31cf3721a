/*
 * Lets a serializer that knows only a type id build, copy and destroy the record and find its
 * fields. A lookup starts at the provider, which maps the id to the class description; that points
 * on to the field table for the layout and to the operations object for lifetime work on untyped
 * memory. The linked objects are inline variables joined by plain pointers, so a description
 * handed out stays valid as long as the module is loaded.
 */
#pragma once

// The record the facade stand-in keeps in the SDK's persistent storage about the last update it
// installed, and the description through which the SDK's storage serializer reads it back by its
// stored type id (no class-description registry is served in production).

#include <cstddef>
#include <cstdint>
#include <new>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/serialization/metadata.h"

namespace updater {

struct UpdateRecord {
    oxa::u16string_t source;
    oxa::u16string_t index_sha256;
    uint64_t installed_at = 0;  // seconds since 1970
};

// Lookups compare against this id alone, so data stored under one value is no longer found once
// the value changes.
inline constexpr uint32_t kUpdateRecordType = 0x5E1D0A01;

namespace detail {

class UpdateRecordOperations final : public oxa::ClassOperations {
public:
    // `address` must be raw memory of suitable size and alignment. Placement new starts the
    // strings' lifetime there, where an assignment would treat garbage as live strings.
    void Construct(void* address, const void* source) override {
        if (source) new (address) UpdateRecord(*static_cast<const UpdateRecord*>(source));
        else new (address) UpdateRecord();
    }
    void* Create(const void* source, oxa::IAllocator* allocator) override {
        void* memory = allocator ? allocator->Allocate(sizeof(UpdateRecord)) : nullptr;
        if (!memory) return nullptr;
        try {
            Construct(memory, source);
        } catch (...) {
            // Copying the strings can throw. No record is alive in the block then, so it is given
            // back without a destructor call.
            allocator->Free(memory);
            return nullptr;
        }
        return memory;
    }
    // Ends the record's lifetime only; the block stays with whoever allocated it.
    void Destroy(void* record) override { static_cast<UpdateRecord*>(record)->~UpdateRecord(); }
    // Unlike Construct, this needs a live record at `destination`, whose old strings are replaced.
    void Assign(const void* source, void* destination) override {
        *static_cast<UpdateRecord*>(destination) = *static_cast<const UpdateRecord*>(source);
    }
    uint32_t Reserved() override { return 0; }
};

inline UpdateRecordOperations update_record_operations;

constexpr uint32_t kU16StringField = 0x40;
constexpr uint32_t kU64Field = 0x13;

// Offsets and sizes come from the struct, so moving a member needs no edit here. A new member
// needs a row before the EndOfFields entry, because the table is passed on without a count.
inline const oxa::FieldDescription update_record_fields[] = {
    {kU16StringField, 0, "source", 0, offsetof(UpdateRecord, source), sizeof(oxa::u16string_t), 0, nullptr, nullptr,
     nullptr, nullptr},
    {kU16StringField, 0, "index_sha256", 0, offsetof(UpdateRecord, index_sha256), sizeof(oxa::u16string_t), 0,
     nullptr, nullptr, nullptr, nullptr},
    {kU64Field, 0, "installed_at", 0, offsetof(UpdateRecord, installed_at), sizeof(uint64_t), 0, nullptr, nullptr,
     nullptr, nullptr},
    {0, 0, nullptr, oxa::field_flags::EndOfFields, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace detail

inline const oxa::ClassDescription update_record_class = {
    kUpdateRecordType, "UpdateRecord", sizeof(UpdateRecord), detail::update_record_fields,
    &detail::update_record_operations, {0, 0, 0}};

// The descriptions the updater's records need; not reference-counted (a static of its module).
class UpdaterRecordProvider final : public oxa::IClassDescriptionProvider {
public:
    uint32_t AddRef() override { return 1; }
    // The constant count means that releasing never destroys the provider; it has to outlive its
    // users.
    uint32_t Release() override { return 1; }
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override {
        *out = id == 0 ? static_cast<oxa::IObject*>(this) : nullptr;
        return id == 0 ? oxa::result::NoError : oxa::result::InterfaceNotSupported;
    }
    oxa::result_t Reserved() override { return oxa::result::NotImplemented; }
    // An unknown id also sets `out` to null, so no stale pointer is left behind with NotFound.
    oxa::result_t GetClassDescription(uint32_t id, const oxa::ClassDescription** out) override {
        if (!out) return oxa::result::InvalidArgument;
        *out = id == kUpdateRecordType ? &update_record_class : nullptr;
        return *out ? oxa::result::NoError : oxa::result::NotFound;
    }
};

}  // namespace updater
