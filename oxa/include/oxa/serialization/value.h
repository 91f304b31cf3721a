#pragma once

// The tagged value that serializers and storages exchange: a 32-bit tag and a 48-byte payload
// that holds one datum, or (by-reference tags) a pointer to a datum that lives elsewhere.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace oxa {

struct ClassDescription;

// Tags, in a namespace of their own so that `Object` does not meet the object shell template.
namespace value_type {
enum ValueType : uint32_t {
    Empty = 0,
    Null = 1,
    Bool = 2,
    Int8 = 3,
    Int16 = 4,
    Int32 = 5,
    Int64 = 6,
    UInt8 = 7,
    UInt16 = 8,
    UInt32 = 9,
    UInt64 = 10,
    Double = 11,
    DateTime = 12,
    Object = 13,
    String = 14,
    WString = 15,
    Bytes = 16,
    Record = 17,
    ValueArray = 0x1000,
    ByteVector = 0x1007,
    ValueByRef = 0x4000,
};
}  // namespace value_type
using value_type::ValueType;

using byte_vector_t = vector_t<uint8_t>;

// Payload of `Bytes`: memory the value does not own.
struct BytesRange {
    uint8_t* begin;
    uint8_t* end;
};

// Payload of `Record`, laid out like a pointer field with a class: the value owns the record and
// the allocator reference that frees it.
struct RecordRef {
    void* record;
    const ClassDescription* cls;
    IAllocator* allocator;
};

struct Value {
    uint32_t type = value_type::Empty;
    alignas(8) unsigned char payload[48] = {};

    Value() = default;
    Value(const Value& other);
    Value& operator=(const Value& other);
    ~Value();

    template <typename T>
    T& As() {
        static_assert(sizeof(T) <= sizeof(payload));
        return *std::launder(reinterpret_cast<T*>(payload));
    }
    template <typename T>
    const T& As() const {
        static_assert(sizeof(T) <= sizeof(payload));
        return *std::launder(reinterpret_cast<const T*>(payload));
    }
    bool by_ref() const { return (type & value_type::ValueByRef) != 0; }
    // The tag of the datum, without the by-reference bit.
    uint32_t base_type() const { return type & ~static_cast<uint32_t>(value_type::ValueByRef); }
    // Where the datum lives: the payload, or the place a by-reference value points to.
    void* datum() { return by_ref() ? As<void*>() : static_cast<void*>(payload); }
    const void* datum() const { return by_ref() ? As<void*>() : static_cast<const void*>(payload); }
};

static_assert(sizeof(string_t) == 48 && sizeof(u16string_t) == 48);
static_assert(sizeof(byte_vector_t) == 32);
static_assert(offsetof(Value, payload) == 8 && sizeof(Value) == 56);

// Releases what the payload owns; the tag is left for the caller to set.
void ClearValue(Value& value) noexcept;
// Tag `Empty`, payload untouched.
void MakeEmpty(Value& value) noexcept;
// ClearValue, then MakeEmpty.
void DestroyValue(Value& value) noexcept;

// Typed assignment: replaces the payload when the value already has the tag, otherwise clears the
// old payload first. Copies of strings, vectors and records take the source's allocator.
void AssignBool(Value& value, bool datum);
void AssignInt8(Value& value, int8_t datum);
void AssignInt16(Value& value, int16_t datum);
void AssignInt32(Value& value, int32_t datum);
void AssignInt64(Value& value, int64_t datum);
void AssignUInt8(Value& value, uint8_t datum);
void AssignUInt16(Value& value, uint16_t datum);
void AssignUInt32(Value& value, uint32_t datum);
void AssignUInt64(Value& value, uint64_t datum);
void AssignDouble(Value& value, double datum);
void AssignDateTime(Value& value, uint64_t ticks);
void AssignNull(Value& value);
void AssignObject(Value& value, IObject* object);
void AssignString(Value& value, const string_t& text);
void AssignWString(Value& value, const u16string_t& text);
void AssignBytes(Value& value, uint8_t* begin, uint8_t* end);
// Clones the record (null: an empty `Record`); a record without allocator, or a failed clone, throws.
void AssignRecord(Value& value, const RecordRef& source);
void AssignByteVector(Value& value, const byte_vector_t& bytes);
// A by-reference value of `type` (0x4000 to 0x4011, 0x5007) pointing at `datum`.
void AssignReference(Value& value, uint32_t type, void* datum);

// The typed assignment chosen by the source's tag; by-reference sources stay by reference.
void AssignValue(Value& destination, const Value& source);
// The typed assignment of `type` with the datum at `datum` (by-reference tags store the pointer).
void AssignFromReference(Value& destination, const void* datum, uint32_t type);

// An empty value of the tag; `Object`, `Bytes`, by-reference and unknown tags give `Empty` and
// NotSupported.
result_t CreateEmptyValue(uint32_t type, Value& destination);

}  // namespace oxa
