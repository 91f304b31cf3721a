#pragma once

// Values whose type is known only at run time, with a compact encoded description of that type
// from which they are destroyed and copied. Descriptors are built into the program; a malformed
// one is a programming error and stops the process.

#include <cstddef>
#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa_engine_rt/generation.h"

namespace oxa {
OXA_ENGINE_RT_BEGIN

// Flag bits of a type entry.
inline constexpr uint8_t kTypeNoDestroy = 0x04;
inline constexpr uint8_t kTypeBytewiseCopy = 0x08;

// Kinds: the first byte of a body.
enum class TypeKind : uint8_t {
    Reference = 0,
    BuiltIn = 1,
    FixedArray = 3,
    Structure = 4,
    TwoListStructure = 5,
    Interface = 6,
    Vector = 7,
    Optional = 8,
    TypedInterface = 9,
    Custom = 11,
};

// Built-in kinds; they are also the type tags of property values.
enum class BuiltInKind : uint8_t {
    Empty = 0,
    String = 7,
    U16String = 8,
    U32String = 9,
    ResultCode = 20,
    UInt32 = 21,
    Int64 = 22,
    UInt64 = 23,
    Boxed = 32,
};

struct TypeRecord;
using TypeTable = const TypeRecord* const*;

// An encoded type entry: varint entry length, flags, varint size, body; and the table that the
// body's one-byte indexes refer to. For a custom type, table[4] is its operations object.
struct TypeRecord {
    const uint8_t* entry;
    TypeTable table;
};

// The operations object of a custom type (slot 0 copies, slot 2 destroys).
class CustomTypeOperations {
public:
    virtual void CopyValue(void* destination, const void* source) const = 0;
    virtual void Reserved() const {}
    virtual void DestroyValue(void* value) const = 0;

protected:
    ~CustomTypeOperations() = default;
};

// A string of 32-bit characters with the shape of the framework strings: three characters and the
// terminator inline, longer texts in a block from the allocator (or the C heap).
struct U32StringValue {
    char32_t* data;
    uint64_t length;
    uint64_t capacity;
    IAllocator* allocator;
    char32_t inline_buffer[4];

    static constexpr uint64_t kInlineCapacity = 3;
};

// A body: inline when at most 15 bytes, else a view of bytes that live elsewhere.
class TypeBody {
public:
    TypeBody() = default;
    TypeBody(const uint8_t* bytes, size_t length);
    TypeBody(const TypeBody& other) : TypeBody(other.data(), other.size()) {}
    TypeBody& operator=(const TypeBody& other);

    const uint8_t* data() const { return length_ <= kInline ? inline_ : external_; }
    size_t size() const { return length_; }

private:
    static constexpr size_t kInline = 15;
    union {
        uint8_t inline_[kInline + 1];
        const uint8_t* external_;
    };
    size_t length_ = 0;
};

struct TypeDescriptor {
    TypeTable table = nullptr;
    uint64_t size = 0;
    uint8_t flags = 0;
    TypeBody body;
};

TypeDescriptor ParseTypeRecord(const TypeRecord& record);
// A descriptor from flags, size and body bytes, with the given table.
TypeDescriptor MakeTypeDescriptor(TypeTable table, uint8_t flags, uint64_t size, const uint8_t* body,
                                  size_t body_length);
// The descriptor of a 32-bit property value (tag 20 or 21) and of the emptied value.
TypeDescriptor UInt32Descriptor(BuiltInKind kind);
TypeDescriptor EmptyDescriptor();

void DestroyValue(const TypeDescriptor& descriptor, void* value);
void DestroyRange(const TypeDescriptor& descriptor, void* first, void* last);
// Constructs a copy of `source` in raw storage at `destination`.
void CopyValue(const TypeDescriptor& descriptor, void* destination, const void* source);
// Copies [first, last) in order; when a copy throws, the finished ones are destroyed first.
void CopyRange(const TypeDescriptor& descriptor, const void* first, const void* last, void* destination);

// A heap block (malloc) holding a value and the descriptor of what lies in it.
class BoxedValue {
public:
    BoxedValue() : descriptor_(EmptyDescriptor()) {}
    // Takes over `data`, a malloc block holding a value of the described type.
    BoxedValue(const TypeDescriptor& descriptor, void* data, int32_t tag)
        : descriptor_(descriptor), data_(data), tag_(tag) {}
    BoxedValue(const BoxedValue& other);
    BoxedValue(BoxedValue&& other) noexcept;
    BoxedValue& operator=(BoxedValue other) noexcept;
    ~BoxedValue();

    void swap(BoxedValue& other) noexcept;

    const TypeDescriptor& descriptor() const { return descriptor_; }
    void* data() const { return data_; }
    int32_t tag() const { return tag_; }

private:
    TypeDescriptor descriptor_;
    void* data_ = nullptr;
    int32_t tag_ = 0;
};

OXA_ENGINE_RT_END
}  // namespace oxa
