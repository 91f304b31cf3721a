/*
 * Walks records by their class descriptions and turns each field into calls to WriteValue,
 * WriteObject or WriteContainer, or their read counterparts. SerializeRoot and DeserializeRoot
 * deal with the class id and then run WriteFields or ReadFields over the fields in order.
 * WriteField and ReadField remove one flag at a time, calling themselves with an altered copy of
 * the description, until the kind alone decides between pointer, inline object, base part and
 * plain value. Class descriptions come from the provider first and the registry second. Negative
 * results are errors; positive ones such as False are not.
 */
#include "oxa/serialization/serializer_base.h"

#include <string>

#include "oxa/rtl/trace.h"

namespace oxa {
using namespace value_type;
namespace {

namespace ff = field_flags;

// The class id is no described field, so it goes to WriteValue and ReadValue with this type and a
// null field description.
constexpr uint32_t kUniqueIdType = static_cast<uint32_t>(-1);
constexpr char kUniqueId[] = "unique_id";

// Base parts nest no deeper than this when a name field is searched.
constexpr int kMaxBaseDepth = 32;

// Names the companion value of a field: "speed" with "_enabled" gives "speed_enabled". A field
// without a name yields the suffix alone.
std::string Suffixed(const FieldDescription* field, const char* suffix) {
    std::string name = field->name ? field->name : "";
    name += suffix;
    return name;
}

// These codes mean that the data has nothing for a field. ReadFields skips such a field unless the
// context asks for a strict read.
bool Forgiven(result_t r) {
    return r == result::NotFound || r == result::MethodNotFound || r == result::MetaInformationNotFound ||
           r == result::FileNotFound || r == result::PathNotFound;
}

// The flag byte lies within the field's own memory, at the extension's flagOffset or, without an
// extension, in the last byte. A 16-byte field without an extension has it at offset 15. The const
// is cast away because ReadField writes through the result.
uint8_t* FlagByte(const void* data, const FieldDescription& field) {
    const FieldDescriptionExt* ext = ExtensionOf(field);
    const uint32_t offset = ext ? ext->flagOffset : field.size - 1;
    return static_cast<uint8_t*>(const_cast<void*>(data)) + offset;
}

}  // namespace

// Byte vectors and byte arrays are not containers here; WriteValueField and ReadValueField handle
// them as one value. An extended vector with a handler is not one either, and that test looks at
// the field's own flags, not at the effective ones passed in.
bool IsContainerField(const FieldDescription& field, uint32_t flags) {
    if (!(flags & (ff::FieldVector | ff::FieldArray)) || field.type == field_type::Byte) return false;
    const uint32_t own = field.flags;
    const bool extended_vector = (own & ff::FieldExtended) && (own & ff::FieldVector) &&
                                 (own & ff::TypeMask) != ff::ExtensionMarker;
    return !(extended_vector && field.handler);
}

SerializerBase::SerializerBase(IServiceLocator* locator, IClassDescriptionProvider* provider, uint8_t use_registry)
    : provider_(provider), use_registry_(use_registry) {
    // The provider belongs to the caller, so a reference is added. The interfaces fetched below
    // arrive with a reference already, and the destructor releases all four.
    if (provider_) provider_->AddRef();
    // Without a locator only the provider can supply classes, and with no allocator CreateRecord
    // fails with UnspecifiedError.
    if (!locator) return;
    void* out = nullptr;
    if (use_registry_ && locator->GetInterface(IClassDescriptionRegistry::iid, 0, &out) >= 0) {
        registry_ = static_cast<IClassDescriptionRegistry*>(out);
    }
    out = nullptr;
    if (locator->GetInterface(IAllocator::iid, 0, &out) >= 0) allocator_ = static_cast<IAllocator*>(out);
    out = nullptr;
    if (locator->GetInterface(ITracer::iid, 0, &out) >= 0) tracer_ = static_cast<ITracer*>(out);
}

SerializerBase::~SerializerBase() {
    if (provider_) provider_->Release();
    if (tracer_) tracer_->Release();
    if (allocator_) allocator_->Release();
    if (registry_) registry_->Release();
}

// A provider that fails is not the end of the search, since the registry is asked next. Whatever
// code the two return, a complete miss becomes MetaInformationNotFound with a null description and
// a warning in the trace.
result_t SerializerBase::GetMetaInfo(uint32_t id, const ClassDescription** out) const {
    *out = nullptr;
    if (provider_) {
        const result_t r = provider_->GetClassDescription(id, out);
        // Success is passed on without a look at the description, which is why callers such as
        // NestedClass test the pointer as well.
        if (r >= 0) return r;
    }
    if (use_registry_ && registry_) {
        const result_t r = registry_->GetClassDescription(id, out);
        if (r >= 0) return r;
    }
    *out = nullptr;
    TraceRecord record(tracer_, trace_level::Warning);
    if (record.active()) {
        TextFormatStream stream(record);
        stream << "SerializerBase::GetMetaInfo: result is oxa::eMetaInfoNotFound for object id - " << id;
    }
    return result::MetaInformationNotFound;
}

// A class named by the extension wins, provided that both the reference and the pointer behind it
// are set. Otherwise the field's type is taken as a class id and looked up.
result_t SerializerBase::NestedClass(const FieldDescription& field, const ClassDescription** out) const {
    const FieldDescriptionExt* ext = ExtensionOf(field);
    if (ext && ext->classRef && *ext->classRef) {
        *out = *ext->classRef;
        return result::NoError;
    }
    if (GetMetaInfo(field.type, out) < 0 || !*out) return result::MetaInformationNotFound;
    return result::NoError;
}

const ClassDescription* SerializerBase::ResolveFieldClass(const void*, const FieldDescription* field) {
    const ClassDescription* cls = nullptr;
    return NestedClass(*field, &cls) < 0 ? nullptr : cls;
}

// Looks through the class's own fields first and only then goes down into its base part, so a name
// field in the derived class hides one in the base. Of several base fields the last one is
// followed. The depth limit ends the search even if the descriptions form a loop.
const FieldDescription* SerializerBase::FindNameField(const ClassDescription* cls) const {
    for (int depth = 0; cls && cls->fields && depth < kMaxBaseDepth; ++depth) {
        const FieldDescription* base = nullptr;
        for (const FieldDescription* f = cls->fields; !IsEndOfFields(*f); ++f) {
            const uint32_t flags = EffectiveFlags(*f);
            if (flags & ff::FieldNameField) return f;
            if (KindOf(flags) == field_kind::Base) base = f;
        }
        if (!base) return nullptr;
        const ClassDescription* next = nullptr;
        cls = NestedClass(*base, &next) < 0 ? nullptr : next;
    }
    return nullptr;
}

// Expects a copy made by CopyFieldDescription: if its extension pointer leads to its own `ext`,
// the flags are kept there, otherwise in the field itself.
void SerializerBase::SetEffectiveFlags(FieldCopy& copy, uint32_t flags) {
    if (copy.field.extension == &copy.ext) {
        copy.ext.flags = flags;
    } else {
        copy.field.flags = flags;
    }
}

void SerializerBase::ClearContainerFlags(FieldCopy& copy, uint32_t flags) {
    SetEffectiveFlags(copy, flags & ~(ff::FieldVector | ff::FieldArray));
}

// The level is 1 unless the flags say that the handler knows it. A field with that flag must have
// a handler, as it is called without a test.
result_t SerializerBase::HandlerLevel(const FieldDescription& field) {
    if (!(EffectiveFlags(field) & ff::FieldHandlerLevels)) return 1;
    return field.handler->GetLevel();
}

// The container's own answer goes before a lookup by the field's type. Null means that neither
// names a class.
const ClassDescription* SerializerBase::ElementClass(ContainerAccessor* accessor, const FieldDescription& field) const {
    const ClassDescription* cls = nullptr;
    if (accessor->GetElementClass(&cls) >= 0 && cls) return cls;
    if (GetMetaInfo(field.type, &cls) >= 0 && cls) return cls;
    return nullptr;
}

// Splits a pointer field into its record and class. Every kind other than ClassPointer is read as
// a TypeIdPointerField, so the caller must pass one of the two pointer kinds. The class is null
// when the record is null or its id is unknown.
void SerializerBase::PointedRecord(const void* pointer, uint32_t kind, const void** record,
                                   const ClassDescription** cls) const {
    *cls = nullptr;
    if (kind == field_kind::ClassPointer) {
        const auto* p = static_cast<const ClassPointerField*>(pointer);
        *record = p->record;
        *cls = p->cls;
        return;
    }
    const auto* p = static_cast<const TypeIdPointerField*>(pointer);
    *record = p->record;
    if (p->record && GetMetaInfo(p->id, cls) < 0) *cls = nullptr;
}

// Class descriptions are shared, so flags are changed only in a copy. The extension is copied too
// and the pointer redirected to it; otherwise a flag change would reach the shared extension. That
// pointer leads into `copy` itself, which must outlive each use of its field.
void SerializerBase::CopyFieldDescription(const FieldDescription& field, FieldCopy& copy) {
    copy.field = field;
    if (const FieldDescriptionExt* ext = ExtensionOf(field)) {
        copy.ext = *ext;
        copy.field.extension = &copy.ext;
    } else {
        copy.ext = FieldDescriptionExt{};
    }
}

result_t SerializerBase::SerializeRoot(SerializationContext* ctx, const void* record, const ClassDescription* cls) {
    if (!HasClassSource()) return result::NotInitialized;
    // The id goes first because DeserializeRoot needs it to check or find the class before it
    // reads any field. If it is left out, the reader has to name the class itself.
    if (!ctx->SkipUniqueId) {
        Value id;
        AssignUInt32(id, cls->id);
        const result_t r = WriteValue(ctx, kUniqueId, kUniqueIdType, id, nullptr);
        if (r < 0) return r;
    }
    uint32_t count = 0;
    return WriteFields(ctx, cls, record, 0, &count);
}

// With a class given in *cls, the stored id only has to match it: id 7 for a class with id 9 gives
// NotMatched. Without one, the stored id selects the class, and a failed id read ends the call
// even when SkipUniqueId is set.
result_t SerializerBase::DeserializeRoot(SerializationContext* ctx, void** record, const ClassDescription** cls) {
    if (!HasClassSource()) return result::NotInitialized;
    Value id_value;
    AssignUInt32(id_value, 0);
    const result_t read = ReadValue(ctx, kUniqueId, kUniqueIdType, id_value, nullptr);
    // A value that is not a UInt32 counts as id 0.
    const uint32_t id = id_value.type == UInt32 ? id_value.As<uint32_t>() : 0;
    const bool missing = read == result::FileNotFound || read == result::NotFound || read == result::PathNotFound;

    const SerializationContext* parent = ctx->parent;
    // Below a pointer field a missing id stands for an absent object. The call succeeds and leaves
    // *record as it was, which is the empty slot ReadPointer checks for.
    if (parent && parent->field && missing && !ctx->SkipUniqueId) {
        const uint32_t kind = KindOf(EffectiveFlags(*parent->field));
        if (kind == field_kind::TypeIdPointer || kind == field_kind::ClassPointer) return result::NoError;
    }
    uint32_t count = 0;
    if (*cls) {
        // An id that is present is compared even when SkipUniqueId is set; that flag only excuses
        // a failed read.
        if (read >= 0) {
            if (id != (*cls)->id) return result::NotMatched;
        } else if (!ctx->SkipUniqueId) {
            return read;
        }
        return ReadFields(ctx, *cls, record, 0, &count);
    }
    if (read < 0) return read;
    const ClassDescription* found = nullptr;
    if (GetMetaInfo(id, &found) < 0 || !found) return result::MetaInformationNotFound;
    *cls = found;
    return ReadFields(ctx, found, record, 0, &count);
}

// Hooks that do nothing by default. The End hooks return the final result, so an override can
// replace it. In the field walks, End runs only after its Begin succeeded.
result_t SerializerBase::BeginSerialize(SerializationContext*) { return result::NoError; }
result_t SerializerBase::EndSerialize(SerializationContext*, result_t rc) { return rc; }
result_t SerializerBase::BeginDeserialize(SerializationContext*) { return result::NoError; }
result_t SerializerBase::EndDeserialize(SerializationContext*, result_t rc) { return rc; }
result_t SerializerBase::BeginWriteFields(SerializationContext*) { return result::NoError; }
result_t SerializerBase::EndWriteFields(SerializationContext*, result_t rc) { return rc; }
result_t SerializerBase::BeginReadFields(SerializationContext*) { return result::NoError; }
result_t SerializerBase::EndReadFields(SerializationContext*, result_t rc) { return rc; }

// Stops at the first error, after reporting it. `count` then holds the number of fields handled
// before the failing one.
result_t SerializerBase::WriteFields(SerializationContext* ctx, const ClassDescription* cls, const void* record,
                                     int, uint32_t* count) {
    *count = 0;
    result_t r = BeginWriteFields(ctx);
    if (r < 0) return r;
    for (const FieldDescription* f = cls->fields; f && !IsEndOfFields(*f); ++f) {
        ctx->field = f;
        r = WriteFieldAt(ctx, record, f);
        // A field type outside the known range gives MethodNotFound. It is passed over without an
        // error, yet still counted.
        if (r == result::MethodNotFound) r = result::NoError;
        if (r < 0) {
            ReportError(ctx, cls, f, r);
            break;
        }
        ++*count;
    }
    // A positive code from the last field, such as False for a skipped type, is turned into plain
    // success.
    return EndWriteFields(ctx, r < 0 ? r : result::NoError);
}

// Fills the record in *record, or makes one if that is null. Only a record made here is destroyed
// on failure; one that the caller supplied stays, with the fields read so far.
result_t SerializerBase::ReadFields(SerializationContext* ctx, const ClassDescription* cls, void** record, int,
                                    uint32_t* count) {
    *count = 0;
    bool created = false;
    if (!*record) {
        const result_t r = CreateRecord(ctx, cls, record);
        if (r < 0) return r;
        created = true;
    }
    result_t r;
    // The new record has no other owner yet, so an exception must drop it before it travels on.
    try {
        r = BeginReadFields(ctx);
    } catch (...) {
        if (created) DropCreated(cls, record);
        throw;
    }
    if (r >= 0) try {
        for (const FieldDescription* f = cls->fields; f && !IsEndOfFields(*f); ++f) {
            // DeserializeRoot looks at this field in the parent context to tell whether it is
            // reading the target of a pointer.
            ctx->field = f;
            r = ReadFieldAt(ctx, *record, f);
            // Only a plain 0 is counted. A positive code, such as False for a skipped type,
            // matches none of the branches and the walk simply goes on.
            if (r == 0) {
                ++*count;
                continue;
            }
            if (!ctx->StrictRead && Forgiven(r)) {
                // Without this reset, a missing last field would make the whole read fail.
                r = result::NoError;
                continue;
            }
            if (r < 0) {
                ReportError(ctx, ctx->cls, f, r);
                break;
            }
        }
        // The End hook sees the error and may change it; its answer decides whether a new record
        // is dropped.
        r = EndReadFields(ctx, r);
        if (r > 0) r = result::NoError;
    } catch (...) {
        if (created) DropCreated(cls, record);
        throw;
    }
    // A record this walk made goes back where it came from, so a failed read leaves nothing behind.
    if (r < 0 && created) DropCreated(cls, record);
    return r;
}

// Undoes CreateRecord with the same allocator. Clearing the pointer matters because ReadPointer
// destroys any record still in its slot after a failure, and would otherwise destroy this one
// twice.
void SerializerBase::DropCreated(const ClassDescription* cls, void** record) const {
    cls->operations->Destroy(*record);
    allocator_->Free(*record);
    *record = nullptr;
}

result_t SerializerBase::CreateRecord(SerializationContext*, const ClassDescription* cls, void** record) {
    if (!cls) return result::MetaInformationNotFound;
    if (!cls->operations || !allocator_) return result::UnspecifiedError;
    *record = cls->operations->Create(nullptr, allocator_);
    return *record ? result::NoError : result::OutOfMemory;
}

// Offsets count from the start of the record passed in. For a base part that is the start of the
// base, because WriteByKind passes the address of the base as the record.
result_t SerializerBase::WriteFieldAt(SerializationContext* ctx, const void* record, const FieldDescription* field) {
    return WriteField(ctx, static_cast<const char*>(record) + field->offset, field);
}

result_t SerializerBase::ReadFieldAt(SerializationContext* ctx, void* record, const FieldDescription* field) {
    return ReadField(ctx, static_cast<char*>(record) + field->offset, field);
}

// Each step handles one flag, clears it in a copy and calls this method again, so the recursion
// ends when no flag is left. The order of the tests fixes the order of the data, and ReadField has
// to follow it. The copy keeps the handler, which is therefore asked again at each step.
result_t SerializerBase::WriteField(SerializationContext* ctx, const void* data, const FieldDescription* field) {
    if (field->handler) {
        const result_t r = WriteCustomField(ctx, data, field);
        // NotImplemented is the handler's way to leave the field to the general code below; any
        // other result is final.
        if (r != result::NotImplemented) return r;
    }
    const uint32_t flags = EffectiveFlags(*field);
    FieldCopy copy;
    if (flags & ff::FieldIndirect) {
        const void* target = *static_cast<const void* const*>(data);
        // The target is written in place of the pointer and nothing in the data could stand for a
        // null one, so null is an error. The same holds for FieldPointer below.
        if (!target) return result::InvalidArgument;
        CopyFieldDescription(*field, copy);
        SetEffectiveFlags(copy, flags & ~ff::FieldIndirect);
        return WriteField(ctx, target, &copy.field);
    }
    if (IsContainerField(*field, flags)) {
        if (!AccessorOf(*field)) return result::InvalidType;
        return WriteContainer(ctx, field->name, field->type, data, field);
    }
    // The value is written first and the flag after it, and both are written even when the flag is
    // off.
    if (flags & ff::FieldEnabledFlag) {
        const uint8_t* flag = FlagByte(data, *field);
        CopyFieldDescription(*field, copy);
        SetEffectiveFlags(copy, flags & ~ff::FieldEnabledFlag);
        // The size shrinks to the bytes in front of the flag, so that a second flag is found
        // without an extension. In a 16-byte field the enabled flag is at offset 15, the size
        // becomes 15, and FlagByte then gives 14 for the initialized flag.
        copy.field.size = static_cast<uint32_t>(flag - static_cast<const uint8_t*>(data));
        const result_t r = WriteField(ctx, data, &copy.field);
        if (r < 0) return r;
        Value enabled;
        AssignBool(enabled, *flag != 0);
        return WriteValue(ctx, Suffixed(field, "_enabled").c_str(), field->type, enabled, field);
    }
    // Here the flag goes first, since the value follows only if it is set and the reader has to
    // know that before it touches the value.
    if (flags & ff::FieldInitializedFlag) {
        const uint8_t* flag = FlagByte(data, *field);
        Value initialized;
        AssignBool(initialized, *flag != 0);
        const result_t r = WriteValue(ctx, Suffixed(field, "_initialized").c_str(), field->type, initialized, field);
        if (r < 0 || !*flag) return r;
        CopyFieldDescription(*field, copy);
        SetEffectiveFlags(copy, flags & ~ff::FieldInitializedFlag);
        return WriteField(ctx, data, &copy.field);
    }
    if (flags & ff::FieldPointer) {
        const void* target = *static_cast<const void* const*>(data);
        if (!target) return result::InvalidArgument;
        CopyFieldDescription(*field, copy);
        SetEffectiveFlags(copy, flags & ~ff::FieldPointer);
        return WriteField(ctx, target, &copy.field);
    }
    return WriteByKind(ctx, data, field);
}

// Tests the flags in the same order as WriteField, so values are asked for in the order in which
// they were written. A change to one method needs the same change in the other.
result_t SerializerBase::ReadField(SerializationContext* ctx, void* data, const FieldDescription* field) {
    if (field->handler) {
        const result_t r = ReadCustomField(ctx, data, field);
        if (r != result::NotImplemented) return r;
    }
    const uint32_t flags = EffectiveFlags(*field);
    FieldCopy copy;
    if (flags & ff::FieldIndirect) {
        void* target = *static_cast<void**>(data);
        if (!target) return result::InvalidArgument;
        CopyFieldDescription(*field, copy);
        SetEffectiveFlags(copy, flags & ~ff::FieldIndirect);
        return ReadField(ctx, target, &copy.field);
    }
    if (IsContainerField(*field, flags)) {
        if (!AccessorOf(*field)) return result::InvalidType;
        return ReadContainer(ctx, field->name, field->type, data, field);
    }
    if (flags & ff::FieldEnabledFlag) {
        uint8_t* flag = FlagByte(data, *field);
        CopyFieldDescription(*field, copy);
        SetEffectiveFlags(copy, flags & ~ff::FieldEnabledFlag);
        copy.field.size = static_cast<uint32_t>(flag - static_cast<uint8_t*>(data));
        const result_t r = ReadField(ctx, data, &copy.field);
        if (r < 0) return r;
        Value enabled;
        // The value refers to the flag byte itself, so ReadValue stores its result straight into
        // the field.
        AssignReference(enabled, ValueByRef | Bool, flag);
        return ReadValue(ctx, Suffixed(field, "_enabled").c_str(), field->type, enabled, field);
    }
    if (flags & ff::FieldInitializedFlag) {
        uint8_t* flag = FlagByte(data, *field);
        // The old state is saved before the read overwrites it, since old and new together decide
        // what happens. Going from 0 to 1 constructs the value and reads it, 1 to 1 reads into the
        // existing value, 1 to 0 destroys it, and 0 to 0 does nothing.
        const uint8_t before = *flag;
        Value initialized;
        AssignReference(initialized, ValueByRef | Bool, flag);
        const result_t r = ReadValue(ctx, Suffixed(field, "_initialized").c_str(), field->type, initialized, field);
        if (r < 0) return r;
        const FieldDescriptionExt* ext = ExtensionOf(*field);
        ClassOperations* ops = ext ? ext->valueOperations : nullptr;
        if (*flag) {
            *flag = 1;
            if (!before) {
                // Without operations the value cannot be constructed, so the flag goes back to 0
                // and the field does not claim a value it lacks.
                if (!ops) {
                    *flag = 0;
                    return result::UnspecifiedError;
                }
                ops->Construct(data, nullptr);
            }
            CopyFieldDescription(*field, copy);
            SetEffectiveFlags(copy, flags & ~ff::FieldInitializedFlag);
            return ReadField(ctx, data, &copy.field);
        }
        if (before && ops) ops->Destroy(data);
        return r;
    }
    if (flags & ff::FieldPointer) {
        void* target = *static_cast<void**>(data);
        if (!target) return result::InvalidArgument;
        CopyFieldDescription(*field, copy);
        SetEffectiveFlags(copy, flags & ~ff::FieldPointer);
        return ReadField(ctx, target, &copy.field);
    }
    // ReadByKind expects the address of a pointer because an empty slot may be filled with a new
    // record. This slot holds the field's own address, so the field is read in place.
    void* slot = data;
    return ReadByKind(ctx, &slot, field);
}

result_t SerializerBase::WriteByKind(SerializationContext* ctx, const void* data, const FieldDescription* field) {
    const uint32_t kind = KindOf(EffectiveFlags(*field));
    const ClassDescription* cls = nullptr;
    switch (kind) {
        case field_kind::TypeIdPointer: {
            const auto* p = static_cast<const TypeIdPointerField*>(data);
            // A null record is passed on with a null class; only a record that exists needs a
            // known class.
            if (p->record && (GetMetaInfo(p->id, &cls) < 0 || !cls)) return result::MetaInformationNotFound;
            return WriteObject(ctx, field->name, field->type, p->record, cls, kPointerObject);
        }
        case field_kind::ClassPointer: {
            const auto* p = static_cast<const ClassPointerField*>(data);
            if (p->record && !p->cls) return result::MetaInformationNotFound;
            return WriteObject(ctx, field->name, field->type, p->record, p->record ? p->cls : nullptr,
                               kPointerObject);
        }
        case field_kind::Inline:
            if (NestedClass(*field, &cls) < 0) return result::MetaInformationNotFound;
            return WriteObject(ctx, field->name, field->type, data, cls, kInlineObject);
        // The fields of a base part go into the current context with no object of their own around
        // them, unlike those of an inline member.
        case field_kind::Base: {
            if (NestedClass(*field, &cls) < 0) return result::MetaInformationNotFound;
            uint32_t count = 0;
            return WriteFields(ctx, cls, data, 1, &count);
        }
        default:
            return WriteValueField(ctx, data, field);
    }
}

// Has three outcomes: an existing record is filled in place, a new record is stored in the field
// with its class and allocator, or the field stays empty because the data has no object.
result_t SerializerBase::ReadPointer(SerializationContext* ctx, void* data, const FieldDescription* field,
                                     uint32_t kind) {
    auto* by_id = static_cast<TypeIdPointerField*>(data);
    auto* by_class = static_cast<ClassPointerField*>(data);
    void* record = kind == field_kind::TypeIdPointer ? by_id->record : by_class->record;
    const ClassDescription* cls = nullptr;
    if (record) {
        if (kind == field_kind::TypeIdPointer) {
            if (GetMetaInfo(by_id->id, &cls) < 0 || !cls) return result::MetaInformationNotFound;
        } else {
            cls = by_class->cls;
            if (!cls) return result::MetaInformationNotFound;
        }
    }
    // Working on copies keeps the field unchanged until the read has succeeded.
    void* slot = record;
    const ClassDescription* got = cls;
    const result_t r = ReadObject(ctx, field->name, field->type, &slot, &got, field, kPointerObject);
    // Read in place, or left alone when the data says the pointer is absent.
    if (record) return r;
    if (r < 0) {
        // A new record that is still in the slot after a failure belongs to no one, so it is
        // destroyed here.
        if (slot && got) {
            got->operations->Destroy(slot);
            allocator_->Free(slot);
        }
        return r;
    }
    if (!slot) return r;
    // The field holds its own reference to the allocator its record came from. Any allocator it
    // held before is released first, and there is no old record to destroy because the method has
    // already returned in that case.
    allocator_->AddRef();
    if (kind == field_kind::TypeIdPointer) {
        if (by_id->allocator) by_id->allocator->Release();
        *by_id = TypeIdPointerField{slot, got ? got->id : 0, allocator_};
    } else {
        if (by_class->allocator) by_class->allocator->Release();
        *by_class = ClassPointerField{slot, got, allocator_};
    }
    return r;
}

result_t SerializerBase::ReadByKind(SerializationContext* ctx, void** data, const FieldDescription* field) {
    const uint32_t kind = KindOf(EffectiveFlags(*field));
    const ClassDescription* cls = nullptr;
    switch (kind) {
        case field_kind::TypeIdPointer:
        case field_kind::ClassPointer:
            return ReadPointer(ctx, *data, field, kind);
        case field_kind::Base: {
            if (NestedClass(*field, &cls) < 0) return result::MetaInformationNotFound;
            uint32_t count = 0;
            return ReadFields(ctx, cls, data, 1, &count);
        }
        case field_kind::Inline:
            // An empty slot skips the class lookup and hands ReadObject a null class to fill in.
            if (*data && NestedClass(*field, &cls) < 0) return result::MetaInformationNotFound;
            return ReadObject(ctx, field->name, field->type, data, &cls, field, kInlineObject);
        default:
            return ReadValueField(ctx, data, field);
    }
}

// The special types are tested first, and the range test must come before the table lookup, which
// uses the type as an index. A table entry below Bool means that no value can be made from the
// type.
result_t SerializerBase::WriteValueField(SerializationContext* ctx, const void* data, const FieldDescription* field) {
    const uint32_t type = field->type;
    Value value;
    if (type == field_type::ByteBool) {
        AssignBool(value, *static_cast<const uint8_t*>(data) != 0);
    } else if (type == field_type::Skipped) {
        return result::False;
    } else if (type == field_type::Variant) {
        return WriteVariant(ctx, data, field);
    } else if (type > field_type::Last) {
        return result::MethodNotFound;
    } else if (FieldTypeToValueType[type] < Bool) {
        return result::InvalidType;
    } else if (type == field_type::Byte) {
        const uint32_t flags = EffectiveFlags(*field);
        // The flags are compared as a whole, not masked: only a byte field with this one flag left
        // is a vector or an array. With anything else set it is written as a single signed byte,
        // so WriteField has to clear the other flags first.
        if (flags == ff::FieldVector) {
            AssignByteVector(value, *static_cast<const byte_vector_t*>(data));
        } else if (flags == ff::FieldArray) {
            auto* begin = static_cast<uint8_t*>(const_cast<void*>(data));
            AssignBytes(value, begin, begin + field->size);
        } else {
            AssignInt8(value, *static_cast<const int8_t*>(data));
        }
    } else {
        AssignFromReference(value, data, FieldTypeToValueType[type]);
    }
    return WriteValue(ctx, field->name, type, value, field);
}

// Most types are read through a reference to the field's memory, so ReadValue fills the field
// directly. ByteBool goes through a local value instead, and its byte changes only if the read
// succeeds and leaves a Bool.
result_t SerializerBase::ReadValueField(SerializationContext* ctx, void** slot, const FieldDescription* field) {
    void* data = *slot;
    const uint32_t type = field->type;
    Value value;
    if (type == field_type::ByteBool) {
        auto* byte = static_cast<uint8_t*>(data);
        AssignBool(value, *byte != 0);
        const result_t r = ReadValue(ctx, field->name, type, value, field);
        if (r >= 0 && value.type == Bool) *byte = value.As<uint8_t>();
        return r;
    }
    if (type == field_type::Skipped) return result::False;
    if (type == field_type::Variant) return ReadVariant(ctx, data, field);
    if (type > field_type::Last) return result::MethodNotFound;
    // The 16-bit reference covers only two of the four bytes, so the upper half is cleared first:
    // 0x00020005 becomes 0x00000005 before the read. The upper half is gone even if the read then
    // fails.
    if (type == field_type::ShortInWord) {
        *static_cast<uint32_t*>(data) &= 0xFFFF;
        AssignReference(value, ValueByRef | UInt16, data);
    } else if (type == field_type::Byte) {
        const uint32_t flags = EffectiveFlags(*field);
        if (flags == ff::FieldVector) {
            AssignReference(value, ValueByRef | ByteVector, data);
        } else if (flags == ff::FieldArray) {
            auto* begin = static_cast<uint8_t*>(data);
            AssignBytes(value, begin, begin + field->size);
        } else {
            AssignReference(value, ValueByRef | Int8, data);
        }
    } else {
        const uint32_t tag = FieldTypeToValueType[type];
        // Unlike the writer, this does not refuse a type without a value; it passes a reference
        // with tag 0 and leaves the decision to ReadValue.
        AssignReference(value, ValueByRef | (tag < Bool ? 0u : tag), data);
    }
    return ReadValue(ctx, field->name, type, value, field);
}

// Writes the tag under the field's name with "_type" and then the content. A field "limit" that
// holds a UInt32 gives "limit_type" and "limit".
result_t SerializerBase::WriteVariant(SerializationContext* ctx, const void* data, const FieldDescription* field) {
    const Value& value = *static_cast<const Value*>(data);
    const uint32_t tag = value.type == (ValueByRef | ByteVector) ? ByteVector : value.base_type();
    // Unsupported content is refused before anything is written, so no tag is left without its
    // value.
    if (tag == value_type::Object || tag == Bytes || ((tag & ValueArray) && tag != ByteVector)) return result::NotSupported;
    Value type_value;
    AssignUInt32(type_value, tag);
    result_t r = WriteValue(ctx, Suffixed(field, "_type").c_str(), field->type, type_value, field);
    // Tags below Bool have no content, so the tag alone is the complete record of such a value.
    if (r < 0 || tag < Bool) return r;
    if (tag != Record) return WriteValue(ctx, field->name, field->type, value, field);
    FieldCopy copy;
    CopyFieldDescription(*field, copy);
    // A record inside a variant is written as a ClassPointer field named "value": the kind bits
    // are replaced and the other flags stay. The payload, or the memory it refers to, must
    // therefore be laid out as a ClassPointerField.
    SetEffectiveFlags(copy, (EffectiveFlags(*field) & ~ff::KindMask) | (field_kind::ClassPointer << ff::KindShift));
    copy.field.name = "value";
    const void* record = value.by_ref() ? value.As<void*>() : static_cast<const void*>(value.payload);
    return WriteByKind(ctx, record, &copy.field);
}

result_t SerializerBase::ReadVariant(SerializationContext* ctx, void* data, const FieldDescription* field) {
    Value& value = *static_cast<Value*>(data);
    uint32_t tag = 0;
    Value type_value;
    AssignReference(type_value, ValueByRef | UInt32, &tag);
    result_t r = ReadValue(ctx, Suffixed(field, "_type").c_str(), field->type, type_value, field);
    if (r < 0) return r;
    // The probe tests the tag before `value` is touched, so an unknown tag changes nothing. For
    // plain content it also receives the data, and `value` is assigned only after a successful
    // read.
    Value probe;
    if (CreateEmptyValue(tag, probe) < 0) return result::Unexpected;
    if (tag < Bool) return CreateEmptyValue(tag, value);
    if (tag == Record) {
        // A record is read straight into the payload, so `value` is reset first and a failed read
        // does not restore its old content.
        CreateEmptyValue(Record, value);
        FieldCopy copy;
        CopyFieldDescription(*field, copy);
        SetEffectiveFlags(copy,
                          (EffectiveFlags(*field) & ~ff::KindMask) | (field_kind::ClassPointer << ff::KindShift));
        copy.field.name = "value";
        void* slot = value.payload;
        return ReadByKind(ctx, &slot, &copy.field);
    }
    r = ReadValue(ctx, field->name, field->type, probe, field);
    if (r >= 0) AssignValue(value, probe);
    return r;
}

// Keeps no report by default. WriteFields and ReadFields ignore the result, so an override cannot
// change the outcome of the walk through it.
result_t SerializerBase::ReportError(SerializationContext*, const ClassDescription*, const FieldDescription*,
                                     result_t) {
    return result::NoError;
}

}  // namespace oxa
