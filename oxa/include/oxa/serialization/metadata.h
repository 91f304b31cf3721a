#pragma once

// Static descriptions of serializable records. The tables are shared between separately built
// modules, so their word layout is fixed (checked below).

#include <cstddef>
#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/vector.h"
#include "oxa/serialization/value.h"

namespace oxa {

struct FieldDescription;
struct IStorage;

// Creates, copies and destroys records of one type. Not an IObject.
struct ClassOperations {
    virtual void Construct(void* address, const void* source) = 0;
    // `size` bytes from the allocator, constructed as Construct does; null when memory runs out.
    virtual void* Create(const void* source, IAllocator* allocator) = 0;
    // Runs the destructor in place; the memory goes back separately.
    virtual void Destroy(void* record) = 0;
    virtual void Assign(const void* source, void* destination) = 0;
    virtual uint32_t Reserved() = 0;

protected:
    ~ClassOperations() = default;
};

struct ClassDescription {
    uint32_t id;
    const char* name;
    uint64_t size;
    // Ended by an entry whose flags are 0xFFFFFFFF.
    const FieldDescription* fields;
    ClassOperations* operations;
    uintptr_t reserved[3];
};
static_assert(sizeof(ClassDescription) == 64);

// The tail of a field description from its size word on, which a container accessor completes
// for one element.
struct FieldDescriptionTail;

// Element access of a container field, given the field's address. Not an IObject.
struct ContainerAccessor {
    virtual result_t Resize(void* container, uint32_t count) = 0;
    virtual result_t GetCount(const void* container, uint32_t* count) = 0;
    // A null address ends a walk.
    virtual result_t GetElement(void* container, uint32_t index, void** element) = 0;
    virtual result_t GetElementClass(const ClassDescription** cls) = 0;
    virtual result_t GetElementDescription(FieldDescriptionTail* tail) = 0;

protected:
    ~ContainerAccessor() = default;
};

// Converts a field's value to and from the text a storage keeps. Not an IObject.
struct IValueTextConverter {
    // BufferTooSmall with the needed size in *length when the buffer is too small.
    virtual result_t ToText(const Value* value, char* text, uint32_t* length) = 0;
    virtual result_t FromText(const char* text, uint32_t length, Value* value) = 0;

protected:
    ~IValueTextConverter() = default;
};

// The read position a level-2 handler moves itself.
struct ByteCursor {
    const uint8_t* current;
    const uint8_t* end;
};

// Writes and reads a custom field. Not an IObject; every operation answers a result code, and
// NotImplemented sends the field back to the ordinary rules.
struct FieldHandler {
    virtual result_t WriteToStorage(const void* data, IStorage* node, const FieldDescription* field) = 0;
    virtual result_t WriteToBytes(const void* data, byte_vector_t* bytes) = 0;
    virtual result_t ReadFromStorage(void* data, IStorage* node, const FieldDescription* field) = 0;
    virtual result_t ReadFromBytes(void* data, const uint8_t* first, uint32_t available) = 0;
    virtual result_t GetLevel() = 0;
    virtual result_t WriteToStorageWith(IServiceLocator* locator, const void* data, IStorage* node) = 0;
    virtual result_t WriteToBytesWith(IServiceLocator* locator, const void* data, byte_vector_t* bytes) = 0;
    virtual result_t ReadFromStorageWith(IServiceLocator* locator, void* data, IStorage* node) = 0;
    virtual result_t ReadFromBytesWith(IServiceLocator* locator, void* data, ByteCursor* cursor) = 0;

protected:
    ~FieldHandler() = default;
};

struct FieldDescription {
    // Field type code of a value field; the nested class's type id for kinds 1 to 5.
    uint32_t type;
    uint32_t reserved0;
    // Null for a base-class entry.
    const char* name;
    uint32_t flags;
    uint32_t offset;
    uint32_t size;
    uint32_t reserved1;
    FieldHandler* handler;
    IValueTextConverter* converter;
    // A ContainerAccessor, or a FieldDescriptionExt when the field is extended.
    const void* extension;
    const void* reserved2;
};
static_assert(sizeof(FieldDescription) == 64);
static_assert(offsetof(FieldDescription, name) == 8 && offsetof(FieldDescription, flags) == 16 &&
              offsetof(FieldDescription, offset) == 20 && offsetof(FieldDescription, size) == 24 &&
              offsetof(FieldDescription, handler) == 32 && offsetof(FieldDescription, converter) == 40 &&
              offsetof(FieldDescription, extension) == 48);

struct FieldDescriptionTail {
    uint32_t size;
    uint32_t reserved1;
    FieldHandler* handler;
    IValueTextConverter* converter;
    const void* extension;
    const void* reserved2;
};
static_assert(sizeof(FieldDescriptionTail) == sizeof(FieldDescription) - offsetof(FieldDescription, size));

inline FieldDescriptionTail* TailOf(FieldDescription& field) {
    return reinterpret_cast<FieldDescriptionTail*>(&field.size);
}

struct FieldDescriptionExt {
    uintptr_t reserved;
    uint32_t flags;
    uint32_t reserved_flags;
    uint32_t flagOffset;
    uint32_t reserved_offset;
    ContainerAccessor* accessor;
    const ClassDescription* const* classRef;
    ClassOperations* valueOperations;
};
static_assert(sizeof(FieldDescriptionExt) == 48 && offsetof(FieldDescriptionExt, flags) == 8 &&
              offsetof(FieldDescriptionExt, flagOffset) == 16 && offsetof(FieldDescriptionExt, accessor) == 24 &&
              offsetof(FieldDescriptionExt, classRef) == 32 && offsetof(FieldDescriptionExt, valueOperations) == 40);

namespace field_flags {
constexpr uint32_t TypeMask = 0xFFF;
constexpr uint32_t ExtensionMarker = 37;
constexpr uint32_t FieldPointer = 0x10;
constexpr uint32_t FieldNameField = 0x40;
constexpr uint32_t FieldVector = 0x2000;
constexpr uint32_t FieldArray = 0x4000;
constexpr uint32_t FieldIndirect = 0x8000;
constexpr uint32_t KindMask = 0x0FFF0000;
constexpr uint32_t KindShift = 16;
constexpr uint32_t FieldEnabledFlag = 0x1000000;
constexpr uint32_t FieldInitializedFlag = 0x2000000;
constexpr uint32_t FieldExtended = 0x20000000;
constexpr uint32_t FieldHandlerLevels = 0x40000000;
constexpr uint32_t EndOfFields = 0xFFFFFFFF;
}  // namespace field_flags

namespace field_kind {
constexpr uint32_t Value = 0;
constexpr uint32_t Inline = 1;
constexpr uint32_t TypeIdPointer = 2;
constexpr uint32_t ClassPointer = 3;
constexpr uint32_t Base = 4;
constexpr uint32_t InlineOrValue = 5;
}  // namespace field_kind

// The field type codes with rules of their own.
namespace field_type {
constexpr uint32_t ShortInWord = 8;
constexpr uint32_t NoValue = 12;
constexpr uint32_t Byte = 15;
constexpr uint32_t Skipped = 37;
constexpr uint32_t ByteBool = 38;
constexpr uint32_t Variant = 40;
constexpr uint32_t Last = 65;
}  // namespace field_type

// A kind-2 pointer field: the record, its type id and the allocator that frees it.
struct TypeIdPointerField {
    void* record;
    uint32_t id;
    IAllocator* allocator;
};
// A kind-3 pointer field, laid out like a `Record` payload.
struct ClassPointerField {
    void* record;
    const ClassDescription* cls;
    IAllocator* allocator;
};
static_assert(sizeof(TypeIdPointerField) == 24 && sizeof(ClassPointerField) == 24);

struct ObjectRef {
    const void* object;
    const ClassDescription* cls;
};
struct OwnedObjectRef {
    void* object;
    const ClassDescription* cls;
    IAllocator* allocator;
};

inline bool IsEndOfFields(const FieldDescription& field) { return field.flags == field_flags::EndOfFields; }

inline bool IsExtended(uint32_t own_flags) {
    return (own_flags & field_flags::TypeMask) == field_flags::ExtensionMarker ||
           (own_flags & field_flags::FieldExtended) != 0;
}
inline const FieldDescriptionExt* ExtensionOf(const FieldDescription& field) {
    return IsExtended(field.flags) ? static_cast<const FieldDescriptionExt*>(field.extension) : nullptr;
}
inline uint32_t EffectiveFlags(const FieldDescription& field) {
    const FieldDescriptionExt* ext = ExtensionOf(field);
    return ext ? ext->flags : field.flags;
}
inline uint32_t KindOf(uint32_t flags) { return (flags & field_flags::KindMask) >> field_flags::KindShift; }
// The container accessor of a container field, null when it has none.
inline ContainerAccessor* AccessorOf(const FieldDescription& field) {
    if (!field.extension) return nullptr;
    if (const FieldDescriptionExt* ext = ExtensionOf(field)) return ext->accessor;
    return static_cast<ContainerAccessor*>(const_cast<void*>(field.extension));
}

// The value tag a field type code is written as; codes above 65 and codes mapped to 0 or 1 are no
// value types.
extern const uint8_t FieldTypeToValueType[66];
inline bool IsValueFieldType(uint32_t type) { return type <= field_type::Last && FieldTypeToValueType[type] > 1; }

// Maps a type id to its description (interface 0xFE7DA4E6, a host service).
struct IClassDescriptionRegistry : IObject {
    static constexpr iid_t iid = 0xFE7DA4E6;
    using base_interface = IObject;

    virtual result_t GetClassDescription(uint32_t id, const ClassDescription** out) = 0;

protected:
    ~IClassDescriptionRegistry() = default;
};

// The explicit source of descriptions a caller hands to a serializer.
struct IClassDescriptionProvider : IObject {
    // Kept for the interface's layout; the serializers never call it.
    virtual result_t Reserved() = 0;
    virtual result_t GetClassDescription(uint32_t id, const ClassDescription** out) = 0;

protected:
    ~IClassDescriptionProvider() = default;
};

}  // namespace oxa
