#pragma once

// Described records for the serializer tests, fuzz target and benchmarks, with the class
// registry and provider that find them by type id.

#include <atomic>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "oxa/serialization/metadata.h"
#include "oxa/serialization/storage.h"
#include "testing/oxa/host_object.h"

namespace vextest::oxa {

using ::oxa::ClassDescription;
using ::oxa::FieldDescription;

// Counts of constructions and destructions through the class and value operations below.
struct OperationCounts {
    std::atomic<int64_t> constructs{0};
    std::atomic<int64_t> destroys{0};
    int64_t live() const { return constructs.load() - destroys.load(); }
};
OperationCounts& RecordCounts();
OperationCounts& ValueCounts();

// Class operations that count through `Counts`; records are made with an allocator, optional
// field values only in place.
template <typename T, OperationCounts& (*Counts)(), bool kCreates>
class CountedOperations final : public ::oxa::ClassOperations {
public:
    void Construct(void* address, const void* source) override {
        if (source) {
            new (address) T(*static_cast<const T*>(source));
        } else {
            new (address) T();
        }
        ++Counts().constructs;
    }
    void* Create(const void* source, ::oxa::IAllocator* allocator) override {
        if (!kCreates) return nullptr;
        void* memory = allocator->Allocate(sizeof(T));
        if (!memory) return nullptr;
        Construct(memory, source);
        return memory;
    }
    void Destroy(void* record) override {
        static_cast<T*>(record)->~T();
        ++Counts().destroys;
    }
    void Assign(const void* source, void* destination) override {
        *static_cast<T*>(destination) = *static_cast<const T*>(source);
    }
    uint32_t Reserved() override { return 0; }
};
template <typename T>
using RecordOperations = CountedOperations<T, RecordCounts, true>;
// The operations of an optional field's value type.
template <typename T>
using ValueOperations = CountedOperations<T, ValueCounts, false>;

// A container accessor over oxa::vector_t<T>; `cls` answers GetElementClass when set.
template <typename T>
class VectorAccessor final : public ::oxa::ContainerAccessor {
public:
    explicit VectorAccessor(const ClassDescription* cls = nullptr) : cls_(cls) {}
    ::oxa::result_t Resize(void* container, uint32_t count) override {
        static_cast<::oxa::vector_t<T>*>(container)->resize(count);
        return 0;
    }
    ::oxa::result_t GetCount(const void* container, uint32_t* count) override {
        *count = static_cast<uint32_t>(static_cast<const ::oxa::vector_t<T>*>(container)->size());
        return 0;
    }
    ::oxa::result_t GetElement(void* container, uint32_t index, void** element) override {
        auto* v = static_cast<::oxa::vector_t<T>*>(container);
        *element = index < v->size() ? static_cast<void*>(&(*v)[index]) : nullptr;
        return 0;
    }
    ::oxa::result_t GetElementClass(const ClassDescription** cls) override {
        *cls = cls_;
        return cls_ ? 0 : ::oxa::result::NotImplemented;
    }
    ::oxa::result_t GetElementDescription(::oxa::FieldDescriptionTail* tail) override {
        tail->size = sizeof(T);
        tail->handler = nullptr;
        tail->extension = nullptr;
        return 0;
    }

private:
    const ClassDescription* cls_;
};

// Pointer fields that own their record: destroyed by the class's operations and freed through the
// allocator they hold. Copies clone the record.
struct OwnedClassPointer : ::oxa::ClassPointerField {
    OwnedClassPointer() : ClassPointerField{nullptr, nullptr, nullptr} {}
    OwnedClassPointer(const OwnedClassPointer& other);
    OwnedClassPointer& operator=(const OwnedClassPointer& other);
    ~OwnedClassPointer() { Reset(); }
    void Reset();
    // Takes a record made by `allocator`.
    void Set(void* record, const ClassDescription* cls, ::oxa::IAllocator* allocator);
};
struct OwnedTypeIdPointer : ::oxa::TypeIdPointerField {
    OwnedTypeIdPointer() : TypeIdPointerField{nullptr, 0, nullptr} {}
    OwnedTypeIdPointer(const OwnedTypeIdPointer& other);
    OwnedTypeIdPointer& operator=(const OwnedTypeIdPointer& other);
    ~OwnedTypeIdPointer() { Reset(); }
    void Reset();
    void Set(void* record, uint32_t id, ::oxa::IAllocator* allocator);
};
static_assert(sizeof(OwnedClassPointer) == 24 && sizeof(OwnedTypeIdPointer) == 24);

// A value with a companion "_enabled" byte in the field's last byte.
struct EnabledInt {
    int32_t value = 0;
    uint8_t pad[3] = {};
    uint8_t enabled = 0;
};
static_assert(sizeof(EnabledInt) == 8);

// A string that exists only while its "_initialized" byte is set.
struct OptionalString {
    alignas(::oxa::string_t) unsigned char storage[sizeof(::oxa::string_t)];
    uint8_t initialized = 0;

    OptionalString() = default;
    OptionalString(const OptionalString& other);
    OptionalString& operator=(const OptionalString& other);
    ~OptionalString() { Reset(); }
    ::oxa::string_t& get() { return *std::launder(reinterpret_cast<::oxa::string_t*>(storage)); }
    const ::oxa::string_t& get() const { return *std::launder(reinterpret_cast<const ::oxa::string_t*>(storage)); }
    void Emplace(const char* text);
    void Reset();
};

// ---- Records. Ids are the type ids stored with roots and pointed-to records. ----

constexpr uint32_t kInnerId = 0x11;
struct Inner {
    uint16_t x = 0;
};

constexpr uint32_t kSmallId = 0x20;
struct Small {
    uint8_t v = 0;
};

// {Int32 a, inline Inner r, String s, kind-3 pointer p to a Small, Int32 container list}; its
// descriptions cover the first three, four or five fields.
constexpr uint32_t kOrientationId = 0x10;
struct Orientation {
    int32_t a = 0;
    Inner r;
    ::oxa::string_t s;
    OwnedClassPointer p;
    ::oxa::vector_t<int32_t> list;
};

// One of each scalar tag, strings, a fixed byte buffer, a byte vector and a single byte.
constexpr uint32_t kScalarsId = 0x30;
struct Scalars {
    uint8_t flag = 0;         // 6, Bool
    uint8_t byte_bool = 0;    // 38
    int8_t i8 = 0;            // 7
    int16_t i16 = 0;          // 17
    int32_t i32 = 0;          // 13
    int64_t i64 = 0;          // 19
    uint8_t u8 = 0;           // 2
    uint16_t u16 = 0;         // 3
    uint32_t short_word = 0;  // 8: 16 bits in a 32-bit field
    uint32_t u32 = 0;         // 4
    uint64_t u64 = 0;         // 5
    double real = 0;          // 32
    uint64_t when = 0;        // 39, DateTime
    ::oxa::string_t text;     // 33
    ::oxa::u16string_t wide;  // 64
    uint8_t fixed[8] = {};    // 15 with FieldArray
    ::oxa::byte_vector_t blob;  // 15 with FieldVector
    uint8_t single = 0;       // 15
};

// A base part (kind 4) and a field of its own.
constexpr uint32_t kBaseId = 0x41;
struct Base {
    uint32_t base_value = 0;
};
constexpr uint32_t kDerivedId = 0x40;
struct Derived {
    Base base;
    ::oxa::string_t label;
};

// A container element whose node a storage names by its name field.
constexpr uint32_t kNamedId = 0x50;
struct Named {
    ::oxa::u16string_t name;
    int32_t weight = 0;
};

constexpr uint32_t kListsId = 0x60;
struct Lists {
    ::oxa::vector_t<int32_t> numbers;              // value container
    ::oxa::vector_t<Named> named;                  // inline records with a name field
    ::oxa::vector_t<Small> smalls;                 // inline records, items 0000...
    ::oxa::vector_t<OwnedClassPointer> pointers;   // kind 3, FieldArray keeps null items
    ::oxa::vector_t<OwnedTypeIdPointer> by_id;     // kind 2
};

constexpr uint32_t kPointersId = 0x70;
struct Pointers {
    OwnedTypeIdPointer by_id;  // kind 2
    OwnedClassPointer by_class;  // kind 3
    uint32_t after = 0;
};

// "_enabled" and "_initialized" companions and a variant.
constexpr uint32_t kOptionsId = 0x80;
struct Options {
    EnabledInt counter;
    OptionalString note;
    ::oxa::Value variant;
    uint32_t after = 0;
};

// Custom fields: a level-2 handler that moves the read position itself, and last a level-1 one.
constexpr uint32_t kCustomId = 0x90;
struct Custom {
    uint32_t level2 = 0;
    uint32_t level1 = 0;
};

// A value field of type code 12 (no tag), and codes 37 and 70 around plain fields.
constexpr uint32_t kBadTypeId = 0xB0;
constexpr uint32_t kSkippedId = 0xB1;
struct TwoWords {
    uint32_t first = 0;
    uint32_t second = 0;
};

// A nested record of four words read by descriptions of two, three and four fields.
constexpr uint32_t kQuadId = 0xC0;
struct Quad {
    uint32_t w[4] = {};
};
constexpr uint32_t kQuadHolderId = 0xC1;
struct QuadHolder {
    Quad quad;
    uint32_t after = 0;
};

// 30 fields: ten numbers, ten strings, nine 64-bit values and a container of 100 numbers.
constexpr uint32_t kWideId = 0xD0;
struct Wide {
    uint32_t n[10] = {};
    ::oxa::string_t s[10];
    int64_t w[9] = {};
    ::oxa::vector_t<uint32_t> list;
};

// Descriptions. Records with several descriptions share one type id; the registry answers the
// first listed.
namespace classes {
extern const ClassDescription kInner;
extern const ClassDescription kSmall;
extern const ClassDescription kOrientation3;  // a, r, s
extern const ClassDescription kOrientation4;  // + p
extern const ClassDescription kOrientation5;  // + list
extern const ClassDescription kScalars;
extern const ClassDescription kBase;
extern const ClassDescription kDerived;
extern const ClassDescription kNamed;
extern const ClassDescription kLists;
extern const ClassDescription kPointers;
extern const ClassDescription kOptions;
extern const ClassDescription kCustom;
extern const ClassDescription kBadType;
extern const ClassDescription kSkipped;
extern const ClassDescription kQuad2;
extern const ClassDescription kQuad3;
extern const ClassDescription kQuad4;
extern const ClassDescription kQuadHolder3;  // holds a Quad described by three fields
extern const ClassDescription kQuadHolder2;
extern const ClassDescription kQuadHolder4;
extern const ClassDescription kWide;
}  // namespace classes

// The description the registry gives for an id, null when none.
const ClassDescription* FindTestClass(uint32_t id);

// Filled records of every kind, for round trips, prefix runs and seeds.
void FillOrientation(Orientation& r, ::oxa::IAllocator* allocator);
void FillScalars(Scalars& r);
void FillDerived(Derived& r);
void FillLists(Lists& r, ::oxa::IAllocator* allocator);
void FillPointers(Pointers& r, ::oxa::IAllocator* allocator);
void FillOptions(Options& r);
void FillCustom(Custom& r);
void FillWide(Wide& r);

// Every test class that a round trip can fill, with a filled record of it.
struct SampleRecord {
    const char* name;
    const ClassDescription* cls;
    void (*fill)(void* record, ::oxa::IAllocator* allocator);
};
const std::vector<SampleRecord>& SampleRecords();

// Calls of the registry and provider, in order ("provider 42", "registry 42").
class LookupLog {
public:
    void Add(const std::string& entry) { entries_.push_back(entry); }
    const std::vector<std::string>& entries() const { return entries_; }
    void Clear() { entries_.clear(); }

private:
    std::vector<std::string> entries_;
};

// The class-description registry of the tests' host: the test records, plus what a test adds.
class TestClassRegistry : public HostObject<::oxa::IClassDescriptionRegistry> {
public:
    explicit TestClassRegistry(bool with_test_records = true, LookupLog* log = nullptr);
    ::oxa::result_t GetClassDescription(uint32_t id, const ClassDescription** out) override;
    void Add(const ClassDescription* cls) { extra_[cls->id] = cls; }
    size_t lookups() const { return lookups_; }

private:
    bool with_test_records_;
    LookupLog* log_;
    std::map<uint32_t, const ClassDescription*> extra_;
    size_t lookups_ = 0;
};

// The explicit provider a caller hands to a serializer.
class TestClassProvider : public ::oxa::IClassDescriptionProvider {
public:
    explicit TestClassProvider(bool with_test_records = true, LookupLog* log = nullptr);
    uint32_t AddRef() override { return static_cast<uint32_t>(++references_); }
    uint32_t Release() override { return static_cast<uint32_t>(--references_); }
    ::oxa::result_t QueryInterface(::oxa::iid_t id, void** out) override;
    ::oxa::result_t Reserved() override { return ::oxa::result::NotImplemented; }
    ::oxa::result_t GetClassDescription(uint32_t id, const ClassDescription** out) override;
    void Add(const ClassDescription* cls) { extra_[cls->id] = cls; }
    int32_t references() const { return references_.load(); }
    size_t lookups() const { return lookups_; }

private:
    std::atomic<int32_t> references_{0};
    bool with_test_records_;
    LookupLog* log_;
    std::map<uint32_t, const ClassDescription*> extra_;
    size_t lookups_ = 0;
};

}  // namespace vextest::oxa
