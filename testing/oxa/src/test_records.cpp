/*
 * Describes a set of sample record types as field tables and supplies the code that creates,
 * copies, fills and finds them. A ClassDescription ties an id and a size to a field table and an
 * operations object, and the tables in turn point at accessors, handlers and nested classes.
 * Owning pointer fields create and destroy their targets through those same operations and hold a
 * reference on the allocator used. FindTestClass maps an id to one description, and the registry
 * and the provider consult their own extra entries before it. SampleRecords pairs descriptions
 * with functions that fill a created record.
 */
#include "testing/oxa/test_records.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

namespace vextest::oxa {

using ::oxa::FieldDescriptionExt;
using ::oxa::result_t;
namespace ff = ::oxa::field_flags;

// The function-local static is set up on first use, so the counts are ready even when another
// static object touches them during start-up. ValueCounts works the same way.
OperationCounts& RecordCounts() {
    static OperationCounts counts;
    return counts;
}
OperationCounts& ValueCounts() {
    static OperationCounts counts;
    return counts;
}

// ---- Owning pointer fields ----

namespace {

// Without a record, a class or an allocator there is nothing to copy and the result is null. A
// failed creation throws instead, so null does not stand for running out of memory.
void* Clone(const void* record, const ClassDescription* cls, ::oxa::IAllocator* allocator) {
    if (!record || !cls || !allocator) return nullptr;
    // The first argument is the record to copy from; Make passes null there because it has no
    // source.
    void* copy = cls->operations->Create(record, allocator);
    if (!copy) throw std::bad_alloc();
    return copy;
}

// The order matters: Destroy needs the block to exist still, and Free needs the allocator, so the
// allocator's reference is given up last. Without a class there is no Destroy to call, and only
// the allocator reference is released.
void Drop(void* record, const ClassDescription* cls, ::oxa::IAllocator* allocator) {
    if (record && cls) {
        cls->operations->Destroy(record);
        if (allocator) allocator->Free(record);
    }
    if (allocator) allocator->Release();
}

}  // namespace

// Delegating to the default constructor gives the assignment an empty object, so its Reset finds
// nothing to drop.
OwnedClassPointer::OwnedClassPointer(const OwnedClassPointer& other) : OwnedClassPointer() { *this = other; }

// Makes a deep copy, so both pointers own a record of their own. Cloning comes first because it
// can throw, and until it has succeeded this object is unchanged.
OwnedClassPointer& OwnedClassPointer::operator=(const OwnedClassPointer& other) {
    if (this == &other) return *this;
    void* copy = Clone(other.record, other.cls, other.allocator);
    // The new reference is taken before Reset drops the old one. If both sides use the same
    // allocator, its count cannot reach zero in between.
    if (other.allocator) other.allocator->AddRef();
    Reset();
    record = copy;
    cls = other.cls;
    allocator = other.allocator;
    return *this;
}

// Clearing the fields makes a second Reset harmless: Drop then sees three nulls and does nothing.
void OwnedClassPointer::Reset() {
    Drop(record, cls, allocator);
    record = nullptr;
    cls = nullptr;
    allocator = nullptr;
}

// Takes ownership of r, which must have been allocated from a, because Drop returns it there. The
// caller keeps its own reference on a. Passing the record already held is not allowed, as Reset
// would destroy it before it is stored again.
void OwnedClassPointer::Set(void* r, const ClassDescription* c, ::oxa::IAllocator* a) {
    if (a) a->AddRef();
    Reset();
    record = r;
    cls = c;
    allocator = a;
}

OwnedTypeIdPointer::OwnedTypeIdPointer(const OwnedTypeIdPointer& other) : OwnedTypeIdPointer() { *this = other; }

// Follows the same order as OwnedClassPointer, but finds the class through the id. An id that
// FindTestClass does not know gives a null record in the copy, while the id itself is still
// copied.
OwnedTypeIdPointer& OwnedTypeIdPointer::operator=(const OwnedTypeIdPointer& other) {
    if (this == &other) return *this;
    void* copy = Clone(other.record, FindTestClass(other.id), other.allocator);
    if (other.allocator) other.allocator->AddRef();
    Reset();
    record = copy;
    id = other.id;
    allocator = other.allocator;
    return *this;
}

void OwnedTypeIdPointer::Reset() {
    // This must run before id is cleared, since the id is the only way to the class that destroys
    // the record.
    Drop(record, FindTestClass(id), allocator);
    record = nullptr;
    id = 0;
    allocator = nullptr;
}

void OwnedTypeIdPointer::Set(void* r, uint32_t i, ::oxa::IAllocator* a) {
    if (a) a->AddRef();
    Reset();
    record = r;
    id = i;
    allocator = a;
}

// storage is raw memory in which a string exists only while initialized is non-zero. The flag is
// therefore set after construction, here and in the assignment and Emplace.
OptionalString::OptionalString(const OptionalString& other) {
    if (other.initialized) {
        new (storage) ::oxa::string_t(other.get());
        initialized = 1;
    }
}

OptionalString& OptionalString::operator=(const OptionalString& other) {
    if (this == &other) return *this;
    // Reset leaves the flag at 0, so if the copy below throws, the object is empty and not half
    // built.
    Reset();
    if (other.initialized) {
        new (storage) ::oxa::string_t(other.get());
        initialized = 1;
    }
    return *this;
}

// text must not point into the string held at present, because Reset destroys that string before
// the new one is built.
void OptionalString::Emplace(const char* text) {
    Reset();
    new (storage) ::oxa::string_t(text);
    initialized = 1;
}

void OptionalString::Reset() {
    // The string was built by placement new, so its destructor has to be called by hand. The
    // memory is part of this object and is not freed.
    if (initialized) std::destroy_at(&get());
    initialized = 0;
}

// ---- Custom handlers: a 32-bit word as four little-endian bytes, or a storage value ----

namespace {

// The copy takes the machine's byte order. On a little-endian machine 0x01020304 is appended as 04
// 03 02 01.
void PutWord(::oxa::byte_vector_t* bytes, uint32_t word) {
    uint8_t b[4];
    std::memcpy(b, &word, 4);
    bytes->append(b, 4);
}

result_t WriteWordValue(::oxa::IStorage* node, const char* name, uint32_t word) {
    ::oxa::Value v;
    ::oxa::AssignUInt32(v, word);
    return node->WriteValue(name, &v, nullptr);
}

// The Value refers to the caller's word, so the storage parses straight into it. The UInt32 tag
// makes MemoryStorage reject text beyond 32 bits, in which case word keeps its old content.
result_t ReadWordValue(::oxa::IStorage* node, const char* name, uint32_t* word) {
    ::oxa::Value v;
    ::oxa::AssignReference(v, ::oxa::value_type::ValueByRef | ::oxa::value_type::UInt32, word);
    return node->ReadValue(name, &v, nullptr);
}

// Offers two paths for the same word. The plain methods use the field's own name and four bytes;
// the methods ending in With use the fixed name "level2" and five bytes led by a mark. The level
// is only reported through GetLevel; no method here checks it.
class WordHandler : public ::oxa::FieldHandler {
public:
    explicit WordHandler(result_t level) : level_(level) {}

    result_t WriteToStorage(const void* data, ::oxa::IStorage* node, const FieldDescription* field) override {
        return WriteWordValue(node, field->name, *static_cast<const uint32_t*>(data));
    }
    result_t WriteToBytes(const void* data, ::oxa::byte_vector_t* bytes) override {
        PutWord(bytes, *static_cast<const uint32_t*>(data));
        return 0;
    }
    result_t ReadFromStorage(void* data, ::oxa::IStorage* node, const FieldDescription* field) override {
        return ReadWordValue(node, field->name, static_cast<uint32_t*>(data));
    }
    // Without a cursor, the caller is not told how many bytes were used and has to know that it is
    // 4. ReadFromBytesWith moves its cursor instead.
    result_t ReadFromBytes(void* data, const uint8_t* first, uint32_t available) override {
        if (available < 4) return ::oxa::result::OutOfSpace;
        std::memcpy(data, first, 4);
        return 0;
    }
    result_t GetLevel() override { return level_; }
    result_t WriteToStorageWith(::oxa::IServiceLocator*, const void* data, ::oxa::IStorage* node) override {
        return WriteWordValue(node, "level2", *static_cast<const uint32_t*>(data));
    }
    result_t WriteToBytesWith(::oxa::IServiceLocator*, const void* data, ::oxa::byte_vector_t* bytes) override {
        // Marked, so a test tells this path from the plain one.
        const uint8_t mark = 0xA2;
        bytes->append(&mark, 1);
        PutWord(bytes, *static_cast<const uint32_t*>(data));
        return 0;
    }
    result_t ReadFromStorageWith(::oxa::IServiceLocator*, void* data, ::oxa::IStorage* node) override {
        return ReadWordValue(node, "level2", static_cast<uint32_t*>(data));
    }
    result_t ReadFromBytesWith(::oxa::IServiceLocator*, void* data, ::oxa::ByteCursor* cursor) override {
        // One mark byte plus four bytes of the word. Both checks come before the cursor moves, so
        // a failed read leaves it where it was.
        if (cursor->end - cursor->current < 5) return ::oxa::result::OutOfSpace;
        if (cursor->current[0] != 0xA2) return ::oxa::result::UnspecifiedError;
        std::memcpy(data, cursor->current + 1, 4);
        cursor->current += 5;
        return 0;
    }

private:
    result_t level_;
};

WordHandler g_level1_handler(1);
WordHandler g_level2_handler(2);

// ---- Descriptions ----

constexpr FieldDescription Field(uint32_t type, const char* name, uint32_t flags, uint32_t offset, uint32_t size,
                                 const void* extension = nullptr, ::oxa::FieldHandler* handler = nullptr) {
    // The meaning of extension follows from the flags: entries with FieldExtended pass a
    // FieldDescriptionExt, and entries with FieldVector pass an accessor. The byte vector blob is
    // the exception and passes none.
    return FieldDescription{type, 0, name, flags, offset, size, 0, handler, nullptr, extension, nullptr};
}
// Each table must finish with this entry, because a class holds its table as a bare pointer
// without a count.
constexpr FieldDescription End() { return FieldDescription{0, 0, nullptr, ff::EndOfFields, 0, 0, 0, nullptr, nullptr, nullptr, nullptr}; }
// Moves the kind into its place among the flag bits. The tables use 1 for a record held by value,
// 2 for OwnedTypeIdPointer, 3 for OwnedClassPointer and 4 for a base.
constexpr uint32_t Kind(uint32_t kind) { return kind << ff::KindShift; }

// Expands to two arguments, the offset and the size, in the order Field expects them. For a vector
// member the size is that of the vector object, not of its elements.
#define AT(T, member) static_cast<uint32_t>(offsetof(T, member)), static_cast<uint32_t>(sizeof(T::member))

// There is one operations object for each record type, not for each description: the three Quad
// classes share one, and so do BadType and Skipped.
RecordOperations<Inner> g_inner_ops;
RecordOperations<Small> g_small_ops;
RecordOperations<Orientation> g_orientation_ops;
RecordOperations<Scalars> g_scalars_ops;
RecordOperations<Base> g_base_ops;
RecordOperations<Derived> g_derived_ops;
RecordOperations<Named> g_named_ops;
RecordOperations<Lists> g_lists_ops;
RecordOperations<Pointers> g_pointers_ops;
RecordOperations<Options> g_options_ops;
RecordOperations<Custom> g_custom_ops;
RecordOperations<TwoWords> g_two_words_ops;
RecordOperations<Quad> g_quad_ops;
RecordOperations<QuadHolder> g_quad_holder_ops;
RecordOperations<Wide> g_wide_ops;
ValueOperations<::oxa::string_t> g_string_value_ops;

VectorAccessor<int32_t> g_int32_accessor;
VectorAccessor<uint32_t> g_uint32_accessor;
// kNamed is defined further down; only its address is needed here.
VectorAccessor<Named> g_named_accessor(&classes::kNamed);
VectorAccessor<Small> g_small_accessor;
VectorAccessor<OwnedClassPointer> g_class_pointer_accessor;
VectorAccessor<OwnedTypeIdPointer> g_type_id_pointer_accessor;

const FieldDescription kInnerFields[] = {Field(3, "x", 0, AT(Inner, x)), End()};
const FieldDescription kSmallFields[] = {Field(2, "v", 0, AT(Small, v)), End()};

const FieldDescription kOrientationFields[] = {
    Field(13, "a", 0, AT(Orientation, a)),
    Field(kInnerId, "r", Kind(1), AT(Orientation, r)),
    Field(33, "s", 0, AT(Orientation, s)),
    Field(kSmallId, "p", Kind(3), AT(Orientation, p)),
    Field(13, "list", ff::FieldVector, AT(Orientation, list), &g_int32_accessor),
    End(),
};
// The same fields cut after three and four entries.
const FieldDescription kOrientation3Fields[] = {kOrientationFields[0], kOrientationFields[1], kOrientationFields[2],
                                                End()};
// The record type and its size stay the same, so fields left out of a shorter table still exist in
// memory but are not described. The entries are copied, which is why the full table has to stand
// first.
const FieldDescription kOrientation4Fields[] = {kOrientationFields[0], kOrientationFields[1], kOrientationFields[2],
                                                kOrientationFields[3], End()};

// Type 15 appears three times, and only the flags tell the entries apart: an array in place, a
// byte vector and a single byte.
const FieldDescription kScalarsFields[] = {
    Field(6, "flag", 0, AT(Scalars, flag)),
    Field(38, "byte_bool", 0, AT(Scalars, byte_bool)),
    Field(7, "i8", 0, AT(Scalars, i8)),
    Field(17, "i16", 0, AT(Scalars, i16)),
    Field(13, "i32", 0, AT(Scalars, i32)),
    Field(19, "i64", 0, AT(Scalars, i64)),
    Field(2, "u8", 0, AT(Scalars, u8)),
    Field(3, "u16", 0, AT(Scalars, u16)),
    Field(8, "short_word", 0, AT(Scalars, short_word)),
    Field(4, "u32", 0, AT(Scalars, u32)),
    Field(5, "u64", 0, AT(Scalars, u64)),
    Field(32, "real", 0, AT(Scalars, real)),
    Field(39, "when", 0, AT(Scalars, when)),
    Field(33, "text", 0, AT(Scalars, text)),
    Field(64, "wide", 0, AT(Scalars, wide)),
    Field(15, "fixed", ff::FieldArray, AT(Scalars, fixed)),
    Field(15, "blob", ff::FieldVector, AT(Scalars, blob)),
    Field(15, "single", 0, AT(Scalars, single)),
    End(),
};

const FieldDescription kBaseFields[] = {Field(4, "base_value", 0, AT(Base, base_value)), End()};
// The base is an ordinary entry with a null name, so code that prints or looks up field names has
// to allow for null.
const FieldDescription kDerivedFields[] = {
    Field(kBaseId, nullptr, Kind(4), AT(Derived, base)),
    Field(33, "label", 0, AT(Derived, label)),
    End(),
};

const FieldDescription kNamedFields[] = {
    Field(64, "name", ff::FieldNameField, AT(Named, name)),
    Field(13, "weight", 0, AT(Named, weight)),
    End(),
};

// Covers vectors of plain numbers, of records held by value and of both owning pointer types. The
// accessor in each entry must match the element type of the member, since the table itself erases
// that type.
const FieldDescription kListsFields[] = {
    Field(13, "numbers", ff::FieldVector, AT(Lists, numbers), &g_int32_accessor),
    Field(kNamedId, "named", Kind(1) | ff::FieldVector, AT(Lists, named), &g_named_accessor),
    Field(kSmallId, "smalls", Kind(1) | ff::FieldVector, AT(Lists, smalls), &g_small_accessor),
    Field(kSmallId, "pointers", Kind(3) | ff::FieldVector | ff::FieldArray, AT(Lists, pointers),
          &g_class_pointer_accessor),
    Field(kSmallId, "by_id", Kind(2) | ff::FieldVector, AT(Lists, by_id), &g_type_id_pointer_accessor),
    End(),
};

const FieldDescription kPointersFields[] = {
    Field(kSmallId, "by_id", Kind(2), AT(Pointers, by_id)),
    Field(kSmallId, "by_class", Kind(3), AT(Pointers, by_class)),
    Field(4, "after", 0, AT(Pointers, after)),
    End(),
};

// The flag's offset counts from the start of the OptionalString, not of Options; the offset of
// note in the table below has to be added to reach it.
const FieldDescriptionExt kNoteExt = {0, ff::FieldInitializedFlag, 0, offsetof(OptionalString, initialized), 0,
                                      nullptr, nullptr, &g_string_value_ops};
// AT covers the whole counter member, so its size includes the value and the enabled flag
// together.
const FieldDescription kOptionsFields[] = {
    Field(13, "counter", ff::FieldEnabledFlag, AT(Options, counter)),
    Field(33, "note", ff::FieldExtended, AT(Options, note), &kNoteExt),
    Field(40, "variant", 0, AT(Options, variant)),
    Field(4, "after", 0, AT(Options, after)),
    End(),
};

// Only the first entry carries FieldHandlerLevels, and its handler reports 2. Its name equals the
// fixed name in the With methods of WordHandler, so both storage paths use the same key for this
// field.
const FieldDescription kCustomFields[] = {
    Field(4, "level2", ff::FieldHandlerLevels, AT(Custom, level2), nullptr, &g_level2_handler),
    Field(4, "level1", 0, AT(Custom, level1), nullptr, &g_level1_handler),
    End(),
};

// An ordinary field stands before the one with type 12, so first has already been handled when a
// reader or writer going in order reaches second.
const FieldDescription kBadTypeFields[] = {
    Field(4, "first", 0, AT(TwoWords, first)),
    Field(12, "second", 0, AT(TwoWords, second)),
    End(),
};
// The last three entries share one offset. If never or unknown were processed instead of passed
// over, they would touch the very bytes that belong to second.
const FieldDescription kSkippedFields[] = {
    Field(4, "first", 0, AT(TwoWords, first)),
    Field(37, "never", 0, AT(TwoWords, second)),
    Field(70, "unknown", 0, AT(TwoWords, second)),
    Field(4, "second", 0, AT(TwoWords, second)),
    End(),
};

// Splits the one array w into four named fields by hand; w2, for instance, starts 8 bytes in.
const FieldDescription kQuadFields[] = {
    Field(4, "w0", 0, offsetof(Quad, w) + 0, 4),
    Field(4, "w1", 0, offsetof(Quad, w) + 4, 4),
    Field(4, "w2", 0, offsetof(Quad, w) + 8, 4),
    Field(4, "w3", 0, offsetof(Quad, w) + 12, 4),
    End(),
};
// Prefixes of the full table: they describe two and three of the four words, while the record in
// memory stays a complete Quad.
const FieldDescription kQuad2Fields[] = {kQuadFields[0], kQuadFields[1], End()};
const FieldDescription kQuad3Fields[] = {kQuadFields[0], kQuadFields[1], kQuadFields[2], End()};

// The holders find their nested class through the extension, not by id.
const ClassDescription* const kQuad2Ref = &classes::kQuad2;
// The extensions store the address of a pointer to the class, so each pointer has to be an object
// that lives as long as the tables.
const ClassDescription* const kQuad3Ref = &classes::kQuad3;
const ClassDescription* const kQuad4Ref = &classes::kQuad4;
const FieldDescriptionExt kQuad2Ext = {0, Kind(1), 0, 0, 0, nullptr, &kQuad2Ref, nullptr};
const FieldDescriptionExt kQuad3Ext = {0, Kind(1), 0, 0, 0, nullptr, &kQuad3Ref, nullptr};
const FieldDescriptionExt kQuad4Ext = {0, Kind(1), 0, 0, 0, nullptr, &kQuad4Ref, nullptr};
// The three holder tables differ in the extension alone. Looking up kQuadId with FindTestClass
// would give kQuad4 for each of them, so the two- and three-word versions can be reached only
// through the extension.
const FieldDescription kQuadHolder2Fields[] = {
    Field(kQuadId, "quad", ff::FieldExtended, AT(QuadHolder, quad), &kQuad2Ext),
    Field(4, "after", 0, AT(QuadHolder, after)), End()};
const FieldDescription kQuadHolder3Fields[] = {
    Field(kQuadId, "quad", ff::FieldExtended, AT(QuadHolder, quad), &kQuad3Ext),
    Field(4, "after", 0, AT(QuadHolder, after)), End()};
const FieldDescription kQuadHolder4Fields[] = {
    Field(kQuadId, "quad", ff::FieldExtended, AT(QuadHolder, quad), &kQuad4Ext),
    Field(4, "after", 0, AT(QuadHolder, after)), End()};

// Ten n, ten s and nine w names, in exactly the order in which WideFields indexes them.
const char* const kWideNames[29] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9",
                                    "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9",
                                    "w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8"};
// Builds the table in loops: 10 + 10 + 9 fields, one list and the end entry make 31. The inner
// array is static because the returned pointer must outlive the lambda, and the outer static makes
// the filling run only once.
const FieldDescription* WideFields() {
    static const auto fields = [] {
        static FieldDescription f[31];
        for (uint32_t i = 0; i < 10; ++i) f[i] = Field(4, kWideNames[i], 0, offsetof(Wide, n) + 4 * i, 4);
        for (uint32_t i = 0; i < 10; ++i) {
            // Index 13, for example, is "s3" and lies three string sizes into s.
            f[10 + i] = Field(33, kWideNames[10 + i], 0, offsetof(Wide, s) + sizeof(::oxa::string_t) * i,
                              sizeof(::oxa::string_t));
        }
        for (uint32_t i = 0; i < 9; ++i) f[20 + i] = Field(19, kWideNames[20 + i], 0, offsetof(Wide, w) + 8 * i, 8);
        f[29] = Field(4, "list", ff::FieldVector, AT(Wide, list), &g_uint32_accessor);
        f[30] = End();
        return f;
    }();
    return fields;
}

constexpr ClassDescription Class(uint32_t id, const char* name, uint64_t size, const FieldDescription* fields,
                                 ::oxa::ClassOperations* ops) {
    return ClassDescription{id, name, size, fields, ops, {0, 0, 0}};
}

}  // namespace

namespace classes {
const ClassDescription kInner = Class(kInnerId, "Inner", sizeof(Inner), kInnerFields, &g_inner_ops);
const ClassDescription kSmall = Class(kSmallId, "Small", sizeof(Small), kSmallFields, &g_small_ops);
// The three Orientation classes share id, name, size and operations and differ only in how many
// fields they describe, like successive versions of one class. The Quad and QuadHolder classes are
// built on the same plan.
const ClassDescription kOrientation3 =
    Class(kOrientationId, "Orientation", sizeof(Orientation), kOrientation3Fields, &g_orientation_ops);
const ClassDescription kOrientation4 =
    Class(kOrientationId, "Orientation", sizeof(Orientation), kOrientation4Fields, &g_orientation_ops);
const ClassDescription kOrientation5 =
    Class(kOrientationId, "Orientation", sizeof(Orientation), kOrientationFields, &g_orientation_ops);
const ClassDescription kScalars = Class(kScalarsId, "Scalars", sizeof(Scalars), kScalarsFields, &g_scalars_ops);
const ClassDescription kBase = Class(kBaseId, "Base", sizeof(Base), kBaseFields, &g_base_ops);
const ClassDescription kDerived = Class(kDerivedId, "Derived", sizeof(Derived), kDerivedFields, &g_derived_ops);
const ClassDescription kNamed = Class(kNamedId, "Named", sizeof(Named), kNamedFields, &g_named_ops);
const ClassDescription kLists = Class(kListsId, "Lists", sizeof(Lists), kListsFields, &g_lists_ops);
const ClassDescription kPointers = Class(kPointersId, "Pointers", sizeof(Pointers), kPointersFields, &g_pointers_ops);
const ClassDescription kOptions = Class(kOptionsId, "Options", sizeof(Options), kOptionsFields, &g_options_ops);
const ClassDescription kCustom = Class(kCustomId, "Custom", sizeof(Custom), kCustomFields, &g_custom_ops);
// BadType and Skipped have ids of their own but lay different tables over the same TwoWords
// record.
const ClassDescription kBadType = Class(kBadTypeId, "BadType", sizeof(TwoWords), kBadTypeFields, &g_two_words_ops);
const ClassDescription kSkipped = Class(kSkippedId, "Skipped", sizeof(TwoWords), kSkippedFields, &g_two_words_ops);
const ClassDescription kQuad2 = Class(kQuadId, "Quad", sizeof(Quad), kQuad2Fields, &g_quad_ops);
const ClassDescription kQuad3 = Class(kQuadId, "Quad", sizeof(Quad), kQuad3Fields, &g_quad_ops);
const ClassDescription kQuad4 = Class(kQuadId, "Quad", sizeof(Quad), kQuadFields, &g_quad_ops);
const ClassDescription kQuadHolder2 =
    Class(kQuadHolderId, "QuadHolder", sizeof(QuadHolder), kQuadHolder2Fields, &g_quad_holder_ops);
const ClassDescription kQuadHolder3 =
    Class(kQuadHolderId, "QuadHolder", sizeof(QuadHolder), kQuadHolder3Fields, &g_quad_holder_ops);
const ClassDescription kQuadHolder4 =
    Class(kQuadHolderId, "QuadHolder", sizeof(QuadHolder), kQuadHolder4Fields, &g_quad_holder_ops);
// WideFields runs during static initialisation here. It reads kWideNames and takes the address of
// an accessor, both defined above in this file, so that order has to be kept.
const ClassDescription kWide = Class(kWideId, "Wide", sizeof(Wide), WideFields(), &g_wide_ops);
}  // namespace classes

// Where several descriptions share an id, this list fixes the one that a lookup returns:
// kOrientation5, kQuad4 and kQuadHolder3. The others can be had only by name or through an extra
// entry in a registry or provider. An unknown id gives null.
const ClassDescription* FindTestClass(uint32_t id) {
    static const ClassDescription* const all[] = {
        &classes::kInner,   &classes::kSmall,   &classes::kOrientation5, &classes::kScalars,
        &classes::kBase,    &classes::kDerived, &classes::kNamed,        &classes::kLists,
        &classes::kPointers, &classes::kOptions, &classes::kCustom,      &classes::kBadType,
        &classes::kSkipped, &classes::kQuad4,   &classes::kQuadHolder3,  &classes::kWide,
    };
    for (const ClassDescription* cls : all) {
        if (cls->id == id) return cls;
    }
    return nullptr;
}

// ---- Filled records ----

namespace {

// T must be the record type that cls describes, as the cast is unchecked. The caller owns the
// result until it hands it to the Set of an owning pointer.
template <typename T>
T* Make(const ClassDescription& cls, ::oxa::IAllocator* allocator) {
    return static_cast<T*>(cls.operations->Create(nullptr, allocator));
}

}  // namespace

// Filling the same record twice leaves the same content, because Set drops the earlier Small and
// the list is cleared first.
void FillOrientation(Orientation& r, ::oxa::IAllocator* allocator) {
    r.a = 1;
    r.r.x = 2;
    r.s = ::oxa::string_t("ab");
    Small* small = Make<Small>(classes::kSmall, allocator);
    small->v = 5;
    // The allocator passed to Make has to be passed here as well, since the record is later freed
    // through the one stored.
    r.p.Set(small, &classes::kSmall, allocator);
    r.list.clear();
    r.list.push_back(1);
    // 300 needs more than one byte; cut to 8 bits it would come back as 44.
    r.list.push_back(300);
}

void FillScalars(Scalars& r) {
    r.flag = 1;
    r.byte_bool = 1;
    r.i8 = -5;
    r.i16 = -300;
    r.i32 = -1;
    r.i64 = -123456789012345;
    // Read as a signed byte, 200 would be -56, so a mix-up of signedness shows.
    r.u8 = 200;
    r.u16 = 0x1234;
    r.short_word = 0xBEEF;
    r.u32 = 0xFFFFFFFF;
    r.u64 = ~0ull;
    r.real = 2.5;
    r.when = 133000000000000000ull;
    r.text = ::oxa::string_t("narrow text");
    // The last two characters take two and three bytes in UTF-8, so these 7 UTF-16 units become 10
    // bytes of text.
    r.wide = ::oxa::u16string_t(u"wide \u00e9\u20ac");
    for (uint8_t i = 0; i < 8; ++i) r.fixed[i] = static_cast<uint8_t>(0xF0 + i);
    // The zero inside the data means that only the length, not a terminator, can mark the end.
    const uint8_t blob[] = {1, 2, 3, 0, 0xFF};
    r.blob.clear();
    r.blob.append(blob, sizeof(blob));
    r.single = 0x7E;
}

void FillDerived(Derived& r) {
    r.base.base_value = 77;
    r.label = ::oxa::string_t("derived");
}

void FillLists(Lists& r, ::oxa::IAllocator* allocator) {
    r.numbers.clear();
    for (int32_t n : {3, -1, 300}) r.numbers.push_back(n);
    r.named.resize(2);
    r.named[0].name = ::oxa::u16string_t(u"first");
    r.named[0].weight = 10;
    r.named[1].name = ::oxa::u16string_t(u"second");
    r.named[1].weight = 20;
    r.smalls.resize(2);
    r.smalls[0].v = 7;
    r.smalls[1].v = 8;
    r.pointers.resize(3);
    // Index 1 gets no record, so in a fresh Lists the vector holds a missing pointer between the
    // values 40 and 42.
    for (size_t i : {size_t{0}, size_t{2}}) {
        Small* small = Make<Small>(classes::kSmall, allocator);
        small->v = static_cast<uint8_t>(40 + i);
        r.pointers[i].Set(small, &classes::kSmall, allocator);
    }
    r.by_id.resize(1);
    Small* small = Make<Small>(classes::kSmall, allocator);
    small->v = 99;
    // Here the id is stored instead of the class. It has to be one that FindTestClass knows, or
    // Reset could not find the operations that destroy the record.
    r.by_id[0].Set(small, kSmallId, allocator);
}

void FillPointers(Pointers& r, ::oxa::IAllocator* allocator) {
    Small* a = Make<Small>(classes::kSmall, allocator);
    a->v = 11;
    r.by_id.Set(a, kSmallId, allocator);
    Small* b = Make<Small>(classes::kSmall, allocator);
    b->v = 12;
    r.by_class.Set(b, &classes::kSmall, allocator);
    r.after = 13;
}

void FillOptions(Options& r) {
    r.counter.value = -7;
    r.counter.enabled = 1;
    // Replaces a note that is already there and sets the flag whose position kNoteExt describes.
    r.note.Emplace("noted");
    ::oxa::AssignWString(r.variant, ::oxa::u16string_t(u"variant"));
    r.after = 21;
}

void FillCustom(Custom& r) {
    // The bytes of both words all differ, so the byte order shows in the output: on a
    // little-endian machine level1 is written as 0D 0C 0B 0A.
    r.level2 = 0x01020304;
    r.level1 = 0x0A0B0C0D;
}

void FillWide(Wide& r) {
    for (uint32_t i = 0; i < 10; ++i) r.n[i] = i * 1000 + 7;
    for (uint32_t i = 0; i < 10; ++i) r.s[i] = ::oxa::string_t(("field text number " + std::to_string(i)).c_str());
    // The cast comes before the minus because negating the unsigned i would wrap. Index 2 gives
    // -246913578.
    for (uint32_t i = 0; i < 9; ++i) r.w[i] = -static_cast<int64_t>(i) * 123456789;
    r.list.clear();
    for (uint32_t i = 0; i < 100; ++i) r.list.push_back(i * 37);
}

// A fill function casts its pointer to the type its entry's class describes, so it may only be
// given a record created from that same class. The list is built on the first call and the
// reference stays valid afterwards. BadType and Skipped have no entry.
const std::vector<SampleRecord>& SampleRecords() {
    static const std::vector<SampleRecord> samples = {
        {"orientation", &classes::kOrientation5,
         [](void* r, ::oxa::IAllocator* a) { FillOrientation(*static_cast<Orientation*>(r), a); }},
        {"scalars", &classes::kScalars, [](void* r, ::oxa::IAllocator*) { FillScalars(*static_cast<Scalars*>(r)); }},
        {"derived", &classes::kDerived, [](void* r, ::oxa::IAllocator*) { FillDerived(*static_cast<Derived*>(r)); }},
        {"lists", &classes::kLists, [](void* r, ::oxa::IAllocator* a) { FillLists(*static_cast<Lists*>(r), a); }},
        {"pointers", &classes::kPointers,
         [](void* r, ::oxa::IAllocator* a) { FillPointers(*static_cast<Pointers*>(r), a); }},
        {"options", &classes::kOptions, [](void* r, ::oxa::IAllocator*) { FillOptions(*static_cast<Options*>(r)); }},
        {"custom", &classes::kCustom, [](void* r, ::oxa::IAllocator*) { FillCustom(*static_cast<Custom*>(r)); }},
        {"quad_holder", &classes::kQuadHolder3,
         [](void* r, ::oxa::IAllocator*) {
             auto* h = static_cast<QuadHolder*>(r);
             // All four words are set although kQuadHolder3 describes only three. The fourth, 103,
             // lies outside the table, so code that follows the description does not see it.
             for (uint32_t i = 0; i < 4; ++i) h->quad.w[i] = 100 + i;
             h->after = 9;
         }},
        {"wide", &classes::kWide, [](void* r, ::oxa::IAllocator*) { FillWide(*static_cast<Wide*>(r)); }},
    };
    return samples;
}

// ---- Registry and provider ----

namespace {

// Extra entries win over the built-in records, so a caller can put kQuad2 in place of kQuad4 for
// the same id. A null entry hides nothing: the search goes on to the test records if they are
// enabled. On failure *out is set to null.
result_t Lookup(bool with_test_records, const std::map<uint32_t, const ClassDescription*>& extra, uint32_t id,
                const ClassDescription** out) {
    auto it = extra.find(id);
    const ClassDescription* found = it != extra.end() ? it->second : nullptr;
    if (!found && with_test_records) found = FindTestClass(id);
    *out = found;
    return found ? ::oxa::result::NoError : ::oxa::result::MetaInformationNotFound;
}

}  // namespace

// A null log turns logging off; otherwise the log must stay alive for as long as lookups are made.
TestClassRegistry::TestClassRegistry(bool with_test_records, LookupLog* log)
    : with_test_records_(with_test_records), log_(log) {}

result_t TestClassRegistry::GetClassDescription(uint32_t id, const ClassDescription** out) {
    // Counting and logging come before the search, so failed lookups are recorded too.
    ++lookups_;
    if (log_) log_->Add("registry " + std::to_string(id));
    return Lookup(with_test_records_, extra_, id, out);
}

TestClassProvider::TestClassProvider(bool with_test_records, LookupLog* log)
    : with_test_records_(with_test_records), log_(log) {}

result_t TestClassProvider::QueryInterface(::oxa::iid_t id, void** out) {
    // Only id 0 is answered, with the plain IObject view; the provider does not offer itself under
    // another interface id.
    if (id != 0) {
        *out = nullptr;
        return ::oxa::result::InterfaceNotSupported;
    }
    *out = static_cast<::oxa::IObject*>(this);
    AddRef();
    return ::oxa::result::NoError;
}

result_t TestClassProvider::GetClassDescription(uint32_t id, const ClassDescription** out) {
    ++lookups_;
    // The prefix differs from the registry's, so when both write to one log it shows which was
    // asked and in what order.
    if (log_) log_->Add("provider " + std::to_string(id));
    return Lookup(with_test_records_, extra_, id, out);
}

}  // namespace vextest::oxa
