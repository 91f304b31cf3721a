#pragma once

// The common core of the serializers: walks a record by its description and turns every field
// into hook calls, which the binary serializer implements on a byte stream and the storage
// serializer on a tree storage.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/serialization/metadata.h"
#include "oxa/serialization/value.h"

namespace oxa {

class SerializationErrorReport;

// One per nesting level, on the caller's stack.
struct SerializationContext {
    SerializationContext* parent = nullptr;
    const ClassDescription* cls = nullptr;
    const FieldDescription* field = nullptr;
    uint8_t SkipUniqueId = 0;
    uint8_t StrictRead = 0;
    // Where failure reports are appended; null keeps none.
    SerializationErrorReport** errors = nullptr;
    // The container item being processed; -1 outside containers.
    int32_t item_index = -1;
    // Levels above this one. Pointed-to records may nest as deep as the data says, so the
    // serializers refuse levels beyond kMaxNestingDepth instead of running out of stack.
    uint32_t depth = 0;
};

constexpr uint32_t kMaxNestingDepth = 128;

// Write modes of the object hooks.
constexpr int kInlineObject = 2;
constexpr int kPointerObject = 3;

// A field description copied so that a serializer may change it, with its own extension.
struct FieldCopy {
    FieldDescription field;
    FieldDescriptionExt ext;
};

class SerializerBase {
public:
    SerializerBase(IServiceLocator* locator, IClassDescriptionProvider* provider, uint8_t use_registry);
    virtual ~SerializerBase();
    SerializerBase(const SerializerBase&) = delete;
    SerializerBase& operator=(const SerializerBase&) = delete;

    virtual result_t SerializeRoot(SerializationContext* ctx, const void* record, const ClassDescription* cls);
    virtual result_t DeserializeRoot(SerializationContext* ctx, void** record, const ClassDescription** cls);
    virtual result_t WriteValue(SerializationContext* ctx, const char* name, uint32_t type, const Value& value,
                                const FieldDescription* field) = 0;
    virtual result_t ReadValue(SerializationContext* ctx, const char* name, uint32_t type, Value& value,
                               const FieldDescription* field) = 0;
    virtual result_t WriteObject(SerializationContext* ctx, const char* name, uint32_t type, const void* record,
                                 const ClassDescription* cls, int mode) = 0;
    virtual result_t ReadObject(SerializationContext* ctx, const char* name, uint32_t type, void** record,
                                const ClassDescription** cls, const FieldDescription* field, int mode) = 0;
    virtual result_t WriteContainer(SerializationContext* ctx, const char* name, uint32_t type,
                                    const void* container, const FieldDescription* field) = 0;
    virtual result_t ReadContainer(SerializationContext* ctx, const char* name, uint32_t type, void* container,
                                   const FieldDescription* field) = 0;
    virtual result_t WriteCustomField(SerializationContext* ctx, const void* data, const FieldDescription* field) = 0;
    virtual result_t ReadCustomField(SerializationContext* ctx, void* data, const FieldDescription* field) = 0;
    virtual result_t BeginSerialize(SerializationContext* ctx);
    virtual result_t EndSerialize(SerializationContext* ctx, result_t rc);
    virtual result_t BeginDeserialize(SerializationContext* ctx);
    virtual result_t EndDeserialize(SerializationContext* ctx, result_t rc);
    virtual result_t BeginWriteFields(SerializationContext* ctx);
    virtual result_t EndWriteFields(SerializationContext* ctx, result_t rc);
    virtual result_t BeginReadFields(SerializationContext* ctx);
    virtual result_t EndReadFields(SerializationContext* ctx, result_t rc);
    virtual result_t WriteFields(SerializationContext* ctx, const ClassDescription* cls, const void* record,
                                 int nested, uint32_t* count);
    virtual result_t ReadFields(SerializationContext* ctx, const ClassDescription* cls, void** record, int nested,
                                uint32_t* count);
    virtual result_t WriteFieldAt(SerializationContext* ctx, const void* record, const FieldDescription* field);
    virtual result_t WriteField(SerializationContext* ctx, const void* data, const FieldDescription* field);
    virtual result_t ReadFieldAt(SerializationContext* ctx, void* record, const FieldDescription* field);
    virtual result_t ReadField(SerializationContext* ctx, void* data, const FieldDescription* field);
    virtual result_t WriteByKind(SerializationContext* ctx, const void* data, const FieldDescription* field);
    virtual result_t ReadByKind(SerializationContext* ctx, void** data, const FieldDescription* field);
    virtual result_t WriteValueField(SerializationContext* ctx, const void* data, const FieldDescription* field);
    virtual result_t ReadValueField(SerializationContext* ctx, void** data, const FieldDescription* field);
    virtual result_t ReportError(SerializationContext* ctx, const ClassDescription* cls,
                                 const FieldDescription* field, result_t code);
    virtual const ClassDescription* ResolveFieldClass(const void* record, const FieldDescription* field);
    virtual result_t CreateRecord(SerializationContext* ctx, const ClassDescription* cls, void** record);

    // Explicit provider first, then the registry; an unknown id is traced once at level 500.
    result_t GetMetaInfo(uint32_t id, const ClassDescription** out) const;
    // The class's first name field, searched through its base part too; null when none.
    const FieldDescription* FindNameField(const ClassDescription* cls) const;
    static void CopyFieldDescription(const FieldDescription& field, FieldCopy& copy);

protected:
    bool HasClassSource() const { return provider_ || (use_registry_ && registry_); }
    // The flags a copy is walked with: its extension's when it has one, else its own.
    static void SetEffectiveFlags(FieldCopy& copy, uint32_t flags);
    // The element description's flags without FieldVector and FieldArray.
    static void ClearContainerFlags(FieldCopy& copy, uint32_t flags);
    // 1 unless the field asks its handler.
    static result_t HandlerLevel(const FieldDescription& field);
    // The accessor's element class, else the field type's.
    const ClassDescription* ElementClass(ContainerAccessor* accessor, const FieldDescription& field) const;
    // The record a kind-2 or kind-3 pointer holds and its class (null when it cannot be found).
    void PointedRecord(const void* pointer, uint32_t kind, const void** record, const ClassDescription** cls) const;
    IAllocator* serializer_allocator() const { return allocator_; }
    // The class a kind-1 or kind-4 field holds: its extension's class, else looked up by type.
    result_t NestedClass(const FieldDescription& field, const ClassDescription** out) const;

private:
    result_t WriteVariant(SerializationContext* ctx, const void* data, const FieldDescription* field);
    result_t ReadVariant(SerializationContext* ctx, void* data, const FieldDescription* field);
    void DropCreated(const ClassDescription* cls, void** record) const;
    result_t ReadPointer(SerializationContext* ctx, void* data, const FieldDescription* field, uint32_t kind);

    IClassDescriptionRegistry* registry_ = nullptr;
    IAllocator* allocator_ = nullptr;
    ITracer* tracer_ = nullptr;
    IClassDescriptionProvider* provider_ = nullptr;
    uint8_t use_registry_ = 0;
};

// Whether a field is walked as a container: FieldVector or FieldArray on a field type other
// than 15, except an extended vector whose handler declined.
bool IsContainerField(const FieldDescription& field, uint32_t effective_flags);

}  // namespace oxa
