/*
 * Writes records described by class tables into a tree of storage nodes and reads them back. The
 * public calls go through RunWrite or RunRead, which check the arguments, build a root context and
 * enter SerializerBase; the hooks then act on the node held by the current context. Simple fields
 * become named values of that node, while objects and containers get child nodes with child
 * contexts. Container elements are named by index or by their record's name field, which is then
 * left out of the values and restored from the node name. Contexts live on the stack and carry
 * settings, depth and the error chain downwards.
 */
#include "oxa/serialization/storage_serializer.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "error_reports.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/serialization/serializer_base.h"
#include "serializer_objects.h"

namespace oxa {
namespace {

// The source named by this serializer's contract failures.
constexpr char kSource[] = "oxa/source/serialization/source/storage_serializer";
constexpr int32_t kNullArgumentLine = 1;

// Bytes for one node name with its terminator, which leaves 255 for the text.
constexpr uint32_t kNameBufferSize = 256;

// Adds the current storage node to the base context. The pointer holds no reference, so the
// creator of the context must keep the node alive: child contexts rely on a local RefPtr beside
// them, the root context on the caller's argument.
struct StorageContext : SerializationContext {
    IStorage* node = nullptr;
    // 1: a name field travels as a value too; 0: only in the node's name.
    uint8_t name_field_as_value = 1;
};

// The downcast is unchecked. It holds only while the contexts reaching the hooks are
// StorageContext objects, as those from RootContext and ChildOf are.
StorageContext* Storage(SerializationContext* ctx) { return static_cast<StorageContext*>(ctx); }

// The read settings and the error chain are inherited, so the root call's choices hold at deeper
// levels too. Depth grows by one per node, and callers compare it with kMaxNestingDepth before
// descending. Field and item index are not taken over from the parent. The parent is kept by
// address and must outlive the child.
StorageContext ChildOf(SerializationContext* parent, const ClassDescription* cls, IStorage* node,
                       uint8_t name_field_as_value) {
    StorageContext child;
    child.parent = parent;
    child.cls = cls;
    child.SkipUniqueId = parent->SkipUniqueId;
    child.StrictRead = parent->StrictRead;
    child.errors = parent->errors;
    child.node = node;
    child.name_field_as_value = name_field_as_value;
    child.depth = parent->depth + 1;
    return child;
}

bool Missing(result_t r) { return r == result::FileNotFound || r == result::PathNotFound; }

// Missing values and nodes are forgiven unless the read is strict.
result_t Forgive(const SerializationContext* ctx, result_t r) {
    // Success codes are flattened to NoError. FileNotFound becomes NoError in a lenient read and
    // stays FileNotFound in a strict one; a failure that Missing does not list passes through in
    // both.
    if (r >= 0) return result::NoError;
    return !ctx->StrictRead && Missing(r) ? result::NoError : r;
}

// Pads to at least four digits, so text order equals numeric order up to 9999: 7 gives "0007" and
// 12345 gives "12345". The largest uint32_t has ten digits, which fits the buffer with its
// terminator.
struct ItemName {
    explicit ItemName(uint32_t index) { std::snprintf(text, sizeof(text), "%04u", index); }
    char text[16];
};

// Container elements of these kinds become child nodes; elements of other kinds become values of
// the container's own node.
bool IsObjectKind(uint32_t kind) {
    return kind == field_kind::Inline || kind == field_kind::TypeIdPointer || kind == field_kind::ClassPointer;
}

class StorageSerializer : public ObjectRootEx<FullServiceStrategy>,
                          public IStorageSerializer,
                          public IStorageSerializerEx,
                          public SerializerBase {
public:
    using Interfaces = oxa::Interfaces<IStorageSerializer, IStorageSerializerEx>;

    StorageSerializer(IServiceLocator* locator, IClassDescriptionProvider* provider, uint8_t use_registry)
        : ObjectRootEx(locator), SerializerBase(locator, provider, use_registry) {}

    // ---- oxa::IStorageSerializer ----
    result_t Serialize(IStorage* node, const void* object, const ClassDescription* cls) override {
        // Flags of 0 and a null chain mean that neither SkipUniqueId nor StrictRead is set and
        // that no error reports are built. The other calls of this interface do the same.
        try {
            const ObjectRef ref{object, cls};
            return RunWrite(&ref, node, 0, nullptr);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t SerializeRef(const ObjectRef* ref, IStorage* node) override {
        try {
            return RunWrite(ref, node, 0, nullptr);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    // The pointer is both input and output: a record already in *object is filled in place, and
    // null asks for a new one. On failure *object keeps its old value.
    result_t Deserialize(IStorage* node, void** object, const ClassDescription* cls) override {
        try {
            if (!object) throw CheckFailedException(kSource, kNullArgumentLine);
            OwnedObjectRef ref{*object, cls, nullptr};
            const result_t r = RunRead(&ref, node, 0, nullptr);
            // RunRead adds an allocator reference for a new record. This call returns a bare
            // pointer with no place for the allocator, so the reference is dropped here.
            if (ref.allocator) ref.allocator->Release();
            if (r >= 0) *object = ref.object;
            return r;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t DeserializeRef(OwnedObjectRef* ref, IStorage* node) override {
        try {
            return RunRead(ref, node, 0, nullptr);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    // ---- oxa::IStorageSerializerEx ----
    result_t Serialize(const ObjectRef* ref, IStorage* node, uint32_t flags,
                       IStorageSerializationError** error) override {
        try {
            ErrorChain chain;
            // Reports are collected only when the caller passes somewhere to put them. On success
            // *error is not written, so the caller must not read it without checking the result.
            const result_t r = RunWrite(ref, node, flags, error ? &chain.head : nullptr);
            if (r < 0) HandOut(chain, error);
            return r;
        } catch (const std::exception&) {
            return TraceExceptionAsError(*this);
        }
    }
    result_t Deserialize(OwnedObjectRef* ref, IStorage* node, uint32_t flags,
                         IStorageSerializationError** error) override {
        try {
            ErrorChain chain;
            const result_t r = RunRead(ref, node, flags, error ? &chain.head : nullptr);
            if (r < 0) HandOut(chain, error);
            return r;
        } catch (const std::exception&) {
            return TraceExceptionAsError(*this);
        }
    }

    // ---- Hooks ----
    result_t WriteValue(SerializationContext* ctx, const char* name, uint32_t, const Value& value,
                        const FieldDescription* field) override {
        // Skipping counts as success, so the remaining fields are still written; the node's name
        // already carries this text.
        if (SkipsNameField(ctx, field)) return result::NoError;
        return Storage(ctx)->node->WriteValue(name, &value, field ? field->converter : nullptr);
    }

    result_t ReadValue(SerializationContext* ctx, const char* name, uint32_t, Value& value,
                       const FieldDescription* field) override {
        if (SkipsNameField(ctx, field)) return result::NoError;
        const result_t r = Storage(ctx)->node->ReadValue(name, &value, field ? field->converter : nullptr);
        // With a field description, a missing value leaves a lenient read successful. Without one
        // the raw code is returned, so the caller can tell that the value was absent.
        return field ? Forgive(ctx, r) : r;
    }

    // The node's name is handed in rather than taken from the record's name field, so the final 1
    // makes that field travel as a value.
    result_t WriteObject(SerializationContext* ctx, const char* name, uint32_t, const void* record,
                         const ClassDescription* cls, int mode) override {
        return WriteObjectNode(ctx, name, record, cls, mode, 1);
    }

    result_t ReadObject(SerializationContext* ctx, const char* name, uint32_t, void** record,
                        const ClassDescription** cls, const FieldDescription*, int) override {
        return ReadObjectNode(ctx, name, record, cls, 1);
    }

    // The node is created before the elements are counted, so an empty container still leaves an
    // empty node. The kind of the field then decides whether elements become child nodes or
    // values.
    result_t WriteContainer(SerializationContext* ctx, const char* name, uint32_t, const void* container,
                            const FieldDescription* field) override {
        RefPtr<IStorage> node;
        const result_t r = Storage(ctx)->node->CreateNode(name, node.Out());
        if (r < 0) return r;
        StorageContext child = ChildOf(ctx, nullptr, node.get(), 1);
        if (child.depth > kMaxNestingDepth) return result::UnspecifiedError;
        child.field = field;
        // The accessor takes a mutable pointer because reading and writing share it; this path
        // asks it only for the count and the elements.
        void* c = const_cast<void*>(container);
        const result_t written = IsObjectKind(KindOf(EffectiveFlags(*field))) ? WriteObjects(&child, c, field)
                                                                              : WriteValues(&child, c, field);
        // Error reports take the index from the context they are given, so the child's last index
        // is copied up, on failure as well, before the child goes out of scope.
        ctx->item_index = child.item_index;
        return written;
    }

    result_t ReadContainer(SerializationContext* ctx, const char* name, uint32_t, void* container,
                           const FieldDescription* field) override {
        RefPtr<IStorage> node;
        const result_t r = Storage(ctx)->node->OpenNode(name, node.Out());
        // A missing container node is returned as it is, unlike a missing object node, which
        // ReadObjectNode passes through Forgive.
        if (r < 0) return r;
        StorageContext child = ChildOf(ctx, nullptr, node.get(), 1);
        if (child.depth > kMaxNestingDepth) return result::UnspecifiedError;
        child.field = field;
        const result_t read = IsObjectKind(KindOf(EffectiveFlags(*field))) ? ReadObjects(&child, container, field)
                                                                           : ReadValues(&child, container, field);
        ctx->item_index = child.item_index;
        return read;
    }

    // From level 2 on a handler receives the service locator instead of the field description.
    // Reading must use the same split.
    result_t WriteCustomField(SerializationContext* ctx, const void* data, const FieldDescription* field) override {
        FieldHandler* handler = field->handler;
        IStorage* node = Storage(ctx)->node;
        if (HandlerLevel(*field) >= 2) return handler->WriteToStorageWith(GetServiceLocator(), data, node);
        return handler->WriteToStorage(data, node, field);
    }

    result_t ReadCustomField(SerializationContext* ctx, void* data, const FieldDescription* field) override {
        FieldHandler* handler = field->handler;
        IStorage* node = Storage(ctx)->node;
        if (HandlerLevel(*field) >= 2) return handler->ReadFromStorageWith(GetServiceLocator(), data, node);
        return handler->ReadFromStorage(data, node, field);
    }

    // Forgives a missing item at the end of the fields, but keeps a non-negative code unchanged,
    // where Forgive alone would flatten it to NoError.
    result_t EndReadFields(SerializationContext* ctx, result_t rc) override { return rc < 0 ? Forgive(ctx, rc) : rc; }

    // Returns NoError even after recording a failure: the result speaks for the reporting itself,
    // not for the code reported. The local reference is released once the report has been
    // appended.
    result_t ReportError(SerializationContext* ctx, const ClassDescription* cls, const FieldDescription* field,
                         result_t code) override {
        if (!ctx->errors) return result::NoError;
        SerializationErrorReport* report =
            NewStorageErrorReport(GetServiceLocator(), code, Storage(ctx)->node, cls, field, ctx->item_index);
        SerializationErrorReport::Append(ctx->errors, report);
        report->Release();
        return result::NoError;
    }

private:
    // Clears the output first, so a failure without any report yields null. QueryInterface gives
    // the caller a reference of its own, separate from the chain's.
    static void HandOut(ErrorChain& chain, IStorageSerializationError** error) {
        if (!error) return;
        *error = nullptr;
        if (chain.head) chain.head->QueryInterface(IStorageSerializationError::iid, reinterpret_cast<void**>(error));
    }

    // Needs all three: a field description, the name field flag, and a context whose node is
    // already named after the record.
    static bool SkipsNameField(SerializationContext* ctx, const FieldDescription* field) {
        return field && (EffectiveFlags(*field) & field_flags::FieldNameField) && !Storage(ctx)->name_field_as_value;
    }

    // The name flag keeps its default of 1, since no container has named the root node after its
    // record; a root record's name field is therefore stored as a value.
    StorageContext RootContext(IStorage* node, const ClassDescription* cls, uint32_t flags,
                               SerializationErrorReport** errors) const {
        StorageContext ctx;
        ctx.cls = cls;
        ctx.SkipUniqueId = (flags & storage_flags::SkipUniqueId) ? 1 : 0;
        ctx.StrictRead = (flags & storage_flags::StrictRead) ? 1 : 0;
        ctx.errors = errors;
        ctx.node = node;
        return ctx;
    }

    // A null argument is thrown rather than returned; the public calls turn the exception into a
    // result code.
    result_t RunWrite(const ObjectRef* ref, IStorage* node, uint32_t flags, SerializationErrorReport** errors) {
        if (!node || !ref || !ref->object || !ref->cls) throw CheckFailedException(kSource, kNullArgumentLine);
        StorageContext ctx = RootContext(node, ref->cls, flags, errors);
        return SerializeRoot(&ctx, ref->object, ref->cls);
    }

    result_t RunRead(OwnedObjectRef* ref, IStorage* node, uint32_t flags, SerializationErrorReport** errors) {
        // A null record is allowed here, unlike in RunWrite, because reading can create one.
        if (!node || !ref) throw CheckFailedException(kSource, kNullArgumentLine);
        StorageContext ctx = RootContext(node, ref->cls, flags, errors);
        // Local copies let the base class replace both pointers while the caller's reference stays
        // unchanged if the read fails.
        void* object = ref->object;
        const ClassDescription* cls = ref->cls;
        const result_t r = DeserializeRoot(&ctx, &object, &cls);
        if (r >= 0 && !ref->object && object) {
            // The owner frees the new record with the allocator that made it.
            IAllocator* allocator = serializer_allocator();
            // The new reference is taken before the old one is dropped, because both may be the
            // same allocator and releasing first could destroy it.
            allocator->AddRef();
            if (ref->allocator) ref->allocator->Release();
            *ref = OwnedObjectRef{object, cls, allocator};
        }
        return r;
    }

    result_t WriteObjectNode(SerializationContext* ctx, const char* name, const void* record,
                             const ClassDescription* cls, int mode, uint8_t name_field_as_value) {
        RefPtr<IStorage> node;
        const result_t r = Storage(ctx)->node->CreateNode(name, node.Out());
        // A null pointer field stops here with its node already created, so it is stored as an
        // empty node. This comes before the class check because such a field may have no class to
        // offer.
        if (r < 0 || (mode == kPointerObject && !record)) return r;
        if (!cls) return result::MetaInformationNotFound;
        StorageContext child = ChildOf(ctx, cls, node.get(), name_field_as_value);
        if (child.depth > kMaxNestingDepth) return result::UnspecifiedError;
        return SerializeRoot(&child, record, cls);
    }

    // In a lenient read a missing node counts as success and leaves the record and class
    // untouched. The same forgiveness covers a missing item reported from inside the object.
    result_t ReadObjectNode(SerializationContext* ctx, const char* name, void** record, const ClassDescription** cls,
                            uint8_t name_field_as_value) {
        RefPtr<IStorage> node;
        const result_t r = Storage(ctx)->node->OpenNode(name, node.Out());
        if (r < 0) return Forgive(ctx, r);
        StorageContext child = ChildOf(ctx, *cls, node.get(), name_field_as_value);
        if (child.depth > kMaxNestingDepth) return result::UnspecifiedError;
        return Forgive(ctx, DeserializeRoot(&child, record, cls));
    }

    result_t WriteValues(StorageContext* ctx, void* container, const FieldDescription* field) {
        uint32_t count = 0;
        const result_t r = AccessorOf(*field)->GetCount(container, &count);
        return r < 0 ? r : WalkValues(ctx, container, field, count, true);
    }

    // As many elements as the node has values.
    result_t ReadValues(StorageContext* ctx, void* container, const FieldDescription* field) {
        uint32_t count = 0;
        result_t r = ctx->node->GetValueCount(&count);
        // A node without values leaves the container as it was, without a resize.
        if (r < 0 || count == 0) return r;
        if ((r = AccessorOf(*field)->Resize(container, count)) < 0) return r;
        return WalkValues(ctx, container, field, count, false);
    }

    // Each element as a value named by its item name; the first failure stops.
    result_t WalkValues(StorageContext* ctx, void* container, const FieldDescription* field, uint32_t count,
                        bool write) {
        if (count == 0) return result::NoError;
        ContainerAccessor* accessor = AccessorOf(*field);
        // Works on a copy because the name and flags change for the elements, while the original
        // belongs to the class description. With the container flags cleared, each element is
        // handled as a single field instead of as another container.
        FieldCopy copy;
        CopyFieldDescription(*field, copy);
        ClearContainerFlags(copy, EffectiveFlags(*field));
        result_t r = accessor->GetElementDescription(TailOf(copy.field));
        if (r < 0) return r;
        for (uint32_t i = 0; i < count; ++i) {
            // Set before any step that can fail, so that a report names the right element.
            ctx->item_index = static_cast<int32_t>(i);
            void* element = nullptr;
            if ((r = accessor->GetElement(container, i, &element)) < 0 || !element) return r;
            const ItemName item(i);
            // The copy borrows this text, so the item name must live until the read or write below
            // has finished.
            copy.field.name = item.text;
            r = write ? WriteField(ctx, element, &copy.field) : ReadField(ctx, element, &copy.field);
            if (r < 0) return r;
        }
        return result::NoError;
    }

    // The text of a UTF-16 name field in the locale's encoding; empty when it does not convert.
    static string_t NodeNameOf(const void* record, const FieldDescription& name_field) {
        const auto& text = *reinterpret_cast<const u16string_t*>(static_cast<const char*>(record) + name_field.offset);
        string_t name;
        if (Utf16ToLocaleConverter::Convert(text.begin(), text.end(), name, 0) < 0) name.clear();
        return name;
    }

    // Counterpart of NodeNameOf: converts the node name to UTF-16 for the name field. The length
    // comes from strlen, so the name must be terminated.
    static void StoreName(void* record, const FieldDescription& name_field, const char* name) {
        auto& text = *reinterpret_cast<u16string_t*>(static_cast<char*>(record) + name_field.offset);
        MultibyteToUtf16Converter::AppendTo(name, name + std::strlen(name), text, 0);
    }

    // A record whose class has a name field gets a node with that text, say "Alpha", and the field
    // is not repeated as a value. Other records get their index, such as "0002".
    result_t WriteObjects(StorageContext* ctx, void* container, const FieldDescription* field) {
        ContainerAccessor* accessor = AccessorOf(*field);
        uint32_t count = 0;
        result_t r = accessor->GetCount(container, &count);
        if (r < 0 || count == 0) return r;
        const uint32_t flags = EffectiveFlags(*field);
        const uint32_t kind = KindOf(flags);
        const ClassDescription* element_cls = ElementClass(accessor, *field);
        for (uint32_t i = 0; i < count; ++i) {
            ctx->item_index = static_cast<int32_t>(i);
            void* element = nullptr;
            if ((r = accessor->GetElement(container, i, &element)) < 0 || !element) return r;
            const ItemName item(i);
            const void* object = element;
            const ClassDescription* cls = element_cls;
            if (kind == field_kind::Inline) {
                // An inline element is the record itself, so a pointer flag contradicts its kind
                // and is refused.
                if (flags & field_flags::FieldPointer) return result::UnspecifiedError;
            } else {
                PointedRecord(element, kind, &object, &cls);
                if (!object) {
                    // Array fields keep a null element's place with an empty node; other
                    // containers drop it. For A, null, B an array yields three nodes, while
                    // another container yields two, "0000" and "0002" when the class has no name
                    // field, and reads back as two elements.
                    if (flags & field_flags::FieldArray) {
                        RefPtr<IStorage> empty;
                        if ((r = ctx->node->CreateNode(item.text, empty.Out())) < 0) return r;
                    }
                    continue;
                }
            }
            if (!cls) return result::UnspecifiedError;
            if (const FieldDescription* name_field = FindNameField(cls)) {
                const string_t name = NodeNameOf(object, *name_field);
                // The final 0 keeps the name field out of the values. Null records were handled
                // above, so pointed records can go through the inline mode too.
                r = WriteObjectNode(ctx, name.c_str(), object, cls, kInlineObject, 0);
            } else {
                r = WriteObjectNode(ctx, item.text, object, cls, kInlineObject, 1);
            }
            if (r < 0) return r;
        }
        return result::NoError;
    }

    // The container is sized to the number of child nodes, and elements follow the storage's node
    // order. The index in a name like "0002" is not parsed, so gaps in the numbering close up.
    result_t ReadObjects(StorageContext* ctx, void* container, const FieldDescription* field) {
        ContainerAccessor* accessor = AccessorOf(*field);
        uint32_t count = 0;
        result_t r = ctx->node->GetNodeCount(&count);
        if (r < 0 || count == 0) return r;
        if ((r = accessor->Resize(container, count)) < 0) return r;
        const uint32_t flags = EffectiveFlags(*field);
        const uint32_t kind = KindOf(flags);
        const ClassDescription* element_cls = ElementClass(accessor, *field);
        for (uint32_t i = 0; i < count; ++i) {
            ctx->item_index = static_cast<int32_t>(i);
            char name[kNameBufferSize] = {};
            uint32_t length = sizeof(name);
            if ((r = ctx->node->GetNodeName(i, name, &length)) < 0) return r;
            // Guarantees a terminator whatever GetNodeName wrote, since the name is used as a C
            // string from here on.
            name[sizeof(name) - 1] = 0;
            void* element = nullptr;
            if ((r = accessor->GetElement(container, i, &element)) < 0 || !element) return r;
            if (kind == field_kind::Inline) {
                if ((flags & field_flags::FieldPointer) || !element_cls) return result::UnspecifiedError;
                // A fresh copy for each element, because the read takes the class by address and
                // may change it.
                const ClassDescription* cls = element_cls;
                const FieldDescription* name_field = FindNameField(cls);
                if ((r = ReadObjectNode(ctx, name, &element, &cls, name_field ? 0 : 1)) < 0) return r;
                // Stored after the read, which skipped this field because the node's name carries
                // it.
                if (name_field) StoreName(element, *name_field, name);
                continue;
            }
            FieldCopy copy;
            CopyFieldDescription(*field, copy);
            copy.field.name = name;
            r = ReadByKind(ctx, &element, &copy.field);
            // In a lenient read an element whose class cannot be found is passed over, name
            // included, and the loop goes on with the next node. A strict read fails here.
            if (r == result::MetaInformationNotFound && !ctx->StrictRead) continue;
            if (r < 0) return r;
            const void* record = nullptr;
            const ClassDescription* cls = nullptr;
            // The record and its class can be looked up only after the read, which may have
            // created them. Without both there is no name field to fill.
            PointedRecord(element, kind, &record, &cls);
            if (record && cls) {
                if (const FieldDescription* name_field = FindNameField(cls)) {
                    StoreName(const_cast<void*>(record), *name_field, name);
                }
            }
        }
        return result::NoError;
    }
};

}  // namespace

// Exceptions from construction pass through here; the creation functions and the service turn them
// into result codes.
IStorageSerializerEx* NewStorageSerializer(IServiceLocator* locator, IClassDescriptionProvider* provider,
                                           uint8_t use_registry) {
    return new ::oxa::Object<StorageSerializer>(locator, provider, use_registry);
}

}  // namespace oxa
