/*
 * Copies and destroys values whose type is described at run time by a compact byte encoding.
 * ParseTypeRecord and MakeTypeDescriptor turn such bytes into a TypeDescriptor; CopyValue and
 * DestroyValue then read the first body byte as the kind and recurse into elements, fields or
 * referenced table entries. Copies are built in raw storage, and the structure, vector and range
 * copies undo their finished parts before passing an exception on. BoxedValue sits on top and owns
 * one malloc block together with the descriptor that tells how to copy and destroy it. Long bodies
 * are not copied, so the bytes and tables behind a descriptor must outlive it.
 */
#include "oxa_engine_rt/type_descriptor.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"

namespace oxa {
OXA_ENGINE_RT_BEGIN

namespace {

// Destructors reach this through DestroyValue, so ending the process avoids throwing out of them.
[[noreturn]] void BadDescriptor() {
    std::abort();
}

// Reads the descriptors' own encoding; they are built into the program, never outside input.
class Cursor {
public:
    Cursor(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

    bool done() const { return p_ >= end_; }
    const uint8_t* position() const { return p_; }
    const uint8_t* end() const { return end_; }

    uint8_t Byte() {
        if (p_ >= end_)
            BadDescriptor();
        return *p_++;
    }

    // At most five bytes, the fifth supplying bits 28 to 31.
    uint64_t Varint() {
        // The low seven bits come first: 0x81 0x01 gives 1 + (1 << 7) = 129. A fifth byte that
        // still has its high bit set aborts.
        uint64_t value = 0;
        for (int i = 0; i < 5; ++i) {
            uint8_t byte = Byte();
            value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0)
                return value;
        }
        BadDescriptor();
    }

    const uint8_t* Skip(uint64_t n) {
        // Comparing n with the bytes left, and not p_ + n with end_, keeps an oversized length
        // from forming a pointer outside the array.
        if (n > static_cast<uint64_t>(end_ - p_))
            BadDescriptor();
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// flags, size varint and body, `length` bytes in all.
TypeDescriptor ParseEntryBody(Cursor& cursor, uint64_t length, TypeTable table) {
    // An entry needs at least a flags byte and a size byte; the body may be empty, which CopyValue
    // and DestroyValue treat as nothing to do.
    if (length == 0)
        BadDescriptor();
    const uint8_t* start = cursor.Skip(length);
    Cursor entry(start, start + length);
    uint8_t flags = entry.Byte();
    uint64_t size = entry.Varint();
    return MakeTypeDescriptor(table, flags, size, entry.position(),
                              static_cast<size_t>(entry.end() - entry.position()));
}

// The element of a fixed array, vector or optional value: flags, size and the rest of the body.
TypeDescriptor Element(const TypeDescriptor& outer, Cursor& body) {
    uint8_t flags = body.Byte();
    uint64_t size = body.Varint();
    // The element uses the outer table, since indices in its body count into that table. An
    // element body is shorter than the outer one: if the outer body was held inline, the element's
    // fits inline too and is copied, so it never points into the outer descriptor.
    return MakeTypeDescriptor(outer.table, flags, size, body.position(),
                              static_cast<size_t>(body.end() - body.position()));
}

const TypeRecord& Referenced(const TypeDescriptor& descriptor, uint8_t index) {
    // The table carries no length, so the index has to be in range by construction; a null table
    // or a null slot aborts.
    if (descriptor.table == nullptr || descriptor.table[index] == nullptr)
        BadDescriptor();
    return *descriptor.table[index];
}

struct Field {
    uint64_t offset;
    TypeDescriptor descriptor;
};

// Calls visit(field) for each field of one list; stops early when visit returns false.
template <typename Visit>
bool ForEachField(const TypeDescriptor& outer, Cursor& body, Visit visit) {
    uint64_t list_length = body.Varint();
    // Skip moves the caller's cursor past the whole list, so a second call on the same cursor
    // starts at the second list, whatever the visits did with the first.
    const uint8_t* start = body.Skip(list_length);
    Cursor list(start, start + list_length);
    while (!list.done()) {
        uint8_t name_length = list.Byte();
        list.Skip(name_length);
        uint64_t offset = list.Varint();
        uint64_t descriptor_length = list.Varint();
        Field field{offset, ParseEntryBody(list, descriptor_length, outer.table)};
        if (!visit(field))
            return false;
    }
    return true;
}

uint8_t* At(void* value, uint64_t offset) {
    return static_cast<uint8_t*>(value) + offset;
}
const uint8_t* At(const void* value, uint64_t offset) {
    return static_cast<const uint8_t*>(value) + offset;
}

// Both the plain and the two-list structure: one or two field lists.
template <typename Visit>
void ForEachStructureField(const TypeDescriptor& descriptor, TypeKind kind, Visit visit) {
    Cursor body(descriptor.body.data() + 1, descriptor.body.data() + descriptor.body.size());
    if (!ForEachField(descriptor, body, visit))
        return;
    if (kind == TypeKind::TwoListStructure)
        ForEachField(descriptor, body, visit);
}

void CopyElement(const TypeDescriptor& element, void* destination, const void* source) {
    // CopyValue does not test the descriptor's own bytewise flag, and for built-in integers it
    // copies nothing, so a value that may be bytewise has to come through here.
    if (element.flags & kTypeBytewiseCopy) {
        if (element.size)
            std::memcpy(destination, source, element.size);
    } else {
        CopyValue(element, destination, source);
    }
}

bool IsInterfaceEntry(const TypeRecord& record) {
    TypeDescriptor referenced = ParseTypeRecord(record);
    return referenced.body.size() > 0 &&
           referenced.body.data()[0] == static_cast<uint8_t>(TypeKind::Interface);
}

// The layout of oxa::vector_t, whatever its element type.
struct RawVector {
    // Order and types have to match vector_t, because vectors are reached by casting their address
    // to this struct. The elements lie from begin to end, and limit marks the end of the block.
    uint8_t* begin;
    uint8_t* end;
    uint8_t* limit;
    IAllocator* allocator;
};

void DestroyU32String(U32StringValue* text) {
    // With capacity 0 or text in the inline buffer there is no block to free. The block goes back
    // before Release, which may end the allocator's life.
    if (text->capacity != 0 && text->data != text->inline_buffer)
        detail::FreeBytes(text->allocator, text->data);
    if (text->allocator)
        text->allocator->Release();
}

// As the framework strings copy: the source's allocator, and a block of exactly length + 1
// characters when the text does not fit inline.
void CopyU32String(U32StringValue* to, const U32StringValue* from) {
    to->allocator = from->allocator;
    to->length = from->length;
    to->data = to->inline_buffer;
    to->capacity = U32StringValue::kInlineCapacity;
    if (from->length > U32StringValue::kInlineCapacity) {
        // Keeps (length + 1) * 4 from wrapping: with a length of SIZE_MAX / 4 the added terminator
        // would already overflow the byte count.
        if (from->length >= SIZE_MAX / sizeof(char32_t))
            throw std::length_error("oxa::basic_string_t constructor");
        to->data = static_cast<char32_t*>(
            detail::AllocateBytes(to->allocator, (from->length + 1) * sizeof(char32_t)));
        to->capacity = from->length;
    }
    std::memcpy(to->data, from->data, from->length * sizeof(char32_t));
    to->data[from->length] = 0;
    // The reference is taken last, when nothing can throw any more; a failed allocation therefore
    // leaves no reference to give back.
    if (to->allocator)
        to->allocator->AddRef();
}

void DestroyBuiltIn(BuiltInKind kind, void* value) {
    switch (kind) {
        case BuiltInKind::String:
            static_cast<string_t*>(value)->~string_t();
            break;
        case BuiltInKind::U16String:
            static_cast<u16string_t*>(value)->~u16string_t();
            break;
        case BuiltInKind::U32String:
            DestroyU32String(static_cast<U32StringValue*>(value));
            break;
        case BuiltInKind::Boxed:
            static_cast<BoxedValue*>(value)->~BoxedValue();
            break;
        default:
            break;
    }
}

void CopyBuiltIn(BuiltInKind kind, void* destination, const void* source) {
    switch (kind) {
        case BuiltInKind::String:
            // Placement new expects raw storage; a live string already in destination would be
            // overwritten without its destructor.
            new (destination) string_t(*static_cast<const string_t*>(source));
            break;
        case BuiltInKind::U16String:
            new (destination) u16string_t(*static_cast<const u16string_t*>(source));
            break;
        case BuiltInKind::U32String:
            CopyU32String(static_cast<U32StringValue*>(destination),
                          static_cast<const U32StringValue*>(source));
            break;
        case BuiltInKind::Boxed:
            new (destination) BoxedValue(*static_cast<const BoxedValue*>(source));
            break;
        default:
            // Integers and result codes carry the bytewise flag; their copy is the caller's memcpy.
            break;
    }
}

}  // namespace

TypeBody::TypeBody(const uint8_t* bytes, size_t length) : length_(length) {
    if (length_ <= kInline) {
        if (length_)
            std::memcpy(inline_, bytes, length_);
    } else {
        // Longer bodies stay where they are, so the caller's bytes must outlive this object.
        external_ = bytes;
    }
}

TypeBody& TypeBody::operator=(const TypeBody& other) {
    if (this != &other) {
        TypeBody copy(other);
        std::memcpy(static_cast<void*>(this), &copy, sizeof(copy));
    }
    return *this;
}

TypeDescriptor MakeTypeDescriptor(TypeTable table, uint8_t flags, uint64_t size, const uint8_t* body,
                                  size_t body_length) {
    TypeDescriptor descriptor;
    descriptor.table = table;
    descriptor.size = size;
    descriptor.flags = flags;
    descriptor.body = TypeBody(body, body_length);
    return descriptor;
}

TypeDescriptor ParseTypeRecord(const TypeRecord& record) {
    // The length varint takes at most five bytes, hence the + 5. This cursor reads no further than
    // the varint, so the entry itself may be shorter. For 4, 0x1E, 4, 1, 21 the length is 4 and
    // the flags start at the second byte.
    Cursor head(record.entry, record.entry + 5);
    uint64_t length = head.Varint();
    Cursor entry(head.position(), head.position() + length);
    return ParseEntryBody(entry, length, record.table);
}

TypeDescriptor UInt32Descriptor(BuiltInKind kind) {
    // The array is local, which works as long as two bytes fit within TypeBody's inline limit and
    // are copied.
    const uint8_t body[] = {static_cast<uint8_t>(TypeKind::BuiltIn), static_cast<uint8_t>(kind)};
    return MakeTypeDescriptor(nullptr, 0x1E, 4, body, sizeof(body));
}

TypeDescriptor EmptyDescriptor() {
    const uint8_t body[] = {static_cast<uint8_t>(TypeKind::BuiltIn),
                            static_cast<uint8_t>(BuiltInKind::Empty)};
    return MakeTypeDescriptor(nullptr, 0x1F, 0, body, sizeof(body));
}

void DestroyValue(const TypeDescriptor& descriptor, void* value) {
    if ((descriptor.flags & kTypeNoDestroy) || descriptor.body.size() == 0)
        return;
    Cursor body(descriptor.body.data(), descriptor.body.data() + descriptor.body.size());
    auto kind = static_cast<TypeKind>(body.Byte());
    switch (kind) {
        case TypeKind::Reference:
            // The referenced record brings its own table, flags and size; the outer ones are not
            // passed on.
            DestroyValue(ParseTypeRecord(Referenced(descriptor, body.Byte())), value);
            break;
        case TypeKind::BuiltIn:
            DestroyBuiltIn(static_cast<BuiltInKind>(body.Byte()), value);
            break;
        case TypeKind::FixedArray: {
            TypeDescriptor element = Element(descriptor, body);
            // Stops a zero size before the division below. For 96 bytes of 32-byte elements the
            // count is 3.
            if (element.size == 0 || (element.flags & kTypeNoDestroy))
                break;
            uint64_t count = descriptor.size / element.size;
            DestroyRange(element, value, At(value, count * element.size));
            break;
        }
        case TypeKind::Structure:
        case TypeKind::TwoListStructure:
            ForEachStructureField(descriptor, kind, [&](const Field& field) {
                if (!(field.descriptor.flags & kTypeNoDestroy))
                    DestroyValue(field.descriptor, At(value, field.offset));
                return true;
            });
            break;
        case TypeKind::Interface:
            if (auto* object = *static_cast<IObject**>(value))
                object->Release();
            break;
        case TypeKind::Vector: {
            TypeDescriptor element = Element(descriptor, body);
            auto* vector = static_cast<RawVector*>(value);
            // The engine never holds vectors of values that need destruction; destroy them anyway.
            if (element.size && !(element.flags & kTypeNoDestroy))
                DestroyRange(element, vector->begin, vector->end);
            vector->end = vector->begin;
            // The block is freed while the vector still holds its allocator reference; Release
            // comes last, because it may destroy the allocator.
            detail::FreeBytes(vector->allocator, vector->begin);
            vector->begin = vector->end = vector->limit = nullptr;
            if (IAllocator* allocator = std::exchange(vector->allocator, nullptr))
                allocator->Release();
            break;
        }
        case TypeKind::Optional: {
            TypeDescriptor element = Element(descriptor, body);
            // The presence byte lies directly after the element, at offset element.size. It is not
            // cleared here, so a second call would destroy the element again.
            if (*At(value, element.size) != 0 && !(element.flags & kTypeNoDestroy))
                DestroyValue(element, value);
            break;
        }
        case TypeKind::TypedInterface:
            if (IsInterfaceEntry(Referenced(descriptor, body.Byte()))) {
                if (auto* object = *static_cast<IObject**>(value))
                    object->Release();
            }
            break;
        case TypeKind::Custom: {
            // For custom types slot 4 of the table holds a CustomTypeOperations and not a
            // TypeRecord, so such a descriptor needs a table with at least five slots.
            auto* operations = reinterpret_cast<const CustomTypeOperations*>(descriptor.table[4]);
            operations->DestroyValue(value);
            break;
        }
        default:
            break;
    }
}

void DestroyRange(const TypeDescriptor& descriptor, void* first, void* last) {
    if ((descriptor.flags & kTypeNoDestroy) || descriptor.size == 0)
        return;
    // Runs from the last value to the first. A size of 0 is turned away above, since p would never
    // move.
    for (uint8_t* p = static_cast<uint8_t*>(last); p > static_cast<uint8_t*>(first);) {
        p -= descriptor.size;
        DestroyValue(descriptor, p);
    }
}

void CopyValue(const TypeDescriptor& descriptor, void* destination, const void* source) {
    // The destination must be raw storage. If this throws, the destination must not be passed to
    // DestroyValue; CopyRange and the structure branch count a part after its copy has finished
    // for that reason.
    if (descriptor.body.size() == 0)
        return;
    Cursor body(descriptor.body.data(), descriptor.body.data() + descriptor.body.size());
    auto kind = static_cast<TypeKind>(body.Byte());
    switch (kind) {
        case TypeKind::Reference:
            CopyValue(ParseTypeRecord(Referenced(descriptor, body.Byte())), destination, source);
            break;
        case TypeKind::BuiltIn:
            CopyBuiltIn(static_cast<BuiltInKind>(body.Byte()), destination, source);
            break;
        case TypeKind::FixedArray: {
            TypeDescriptor element = Element(descriptor, body);
            if (element.flags & kTypeBytewiseCopy) {
                if (descriptor.size)
                    std::memcpy(destination, source, descriptor.size);
            } else if (element.size) {
                uint64_t count = descriptor.size / element.size;
                CopyRange(element, source, At(source, count * element.size), destination);
            }
            break;
        }
        case TypeKind::Structure:
        case TypeKind::TwoListStructure: {
            size_t copied = 0;
            try {
                ForEachStructureField(descriptor, kind, [&](const Field& field) {
                    CopyElement(field.descriptor, At(destination, field.offset), At(source, field.offset));
                    ++copied;
                    return true;
                });
            } catch (...) {
                // Undo the fields already copied, so a failed copy leaves nothing alive.
                ForEachStructureField(descriptor, kind, [&](const Field& field) {
                    // The same visiting order finds the same fields again. If the third copy
                    // threw, copied is 2: the first two fields are dealt with and the third visit
                    // stops the walk.
                    if (copied == 0)
                        return false;
                    --copied;
                    if (!(field.descriptor.flags & kTypeNoDestroy)) {
                        DestroyValue(field.descriptor, At(destination, field.offset));
                    }
                    return true;
                });
                throw;
            }
            break;
        }
        case TypeKind::Interface: {
            IObject* object = *static_cast<IObject* const*>(source);
            *static_cast<IObject**>(destination) = object;
            if (object)
                object->AddRef();
            break;
        }
        case TypeKind::Vector: {
            TypeDescriptor element = Element(descriptor, body);
            const auto* from = static_cast<const RawVector*>(source);
            auto* to = static_cast<RawVector*>(destination);
            *to = RawVector{nullptr, nullptr, nullptr, from->allocator};
            if (to->allocator)
                to->allocator->AddRef();
            size_t bytes = static_cast<size_t>(from->end - from->begin);
            // An empty source yields null pointers, yet the copy still keeps the allocator and its
            // reference.
            if (bytes == 0)
                break;
            try {
                to->begin = static_cast<uint8_t*>(detail::AllocateBytes(to->allocator, bytes));
                if (element.flags & kTypeBytewiseCopy) {
                    std::memcpy(to->begin, from->begin, bytes);
                } else {
                    CopyRange(element, from->begin, from->end, to->begin);
                }
            } catch (...) {
                // begin is still null if the allocation itself failed. If an element copy failed,
                // CopyRange has already destroyed the finished elements, and the block alone is
                // left to free.
                if (to->begin)
                    detail::FreeBytes(to->allocator, to->begin);
                if (to->allocator)
                    to->allocator->Release();
                *to = RawVector{};
                throw;
            }
            to->end = to->limit = to->begin + bytes;
            break;
        }
        case TypeKind::Optional: {
            TypeDescriptor element = Element(descriptor, body);
            uint8_t present = *At(source, element.size);
            *At(destination, element.size) = present;
            if (present)
                CopyElement(element, destination, source);
            break;
        }
        case TypeKind::TypedInterface:
            if (IsInterfaceEntry(Referenced(descriptor, body.Byte()))) {
                IObject* object = *static_cast<IObject* const*>(source);
                *static_cast<IObject**>(destination) = object;
                if (object)
                    object->AddRef();
            }
            break;
        case TypeKind::Custom: {
            auto* operations = reinterpret_cast<const CustomTypeOperations*>(descriptor.table[4]);
            operations->CopyValue(destination, source);
            break;
        }
        default:
            break;
    }
}

void CopyRange(const TypeDescriptor& descriptor, const void* first, const void* last, void* destination) {
    // The source range comes first and the destination last, the reverse of CopyValue's order. A
    // size of 0 returns here because the loop below would never advance.
    if (descriptor.size == 0)
        return;
    if (descriptor.flags & kTypeBytewiseCopy) {
        size_t bytes =
            static_cast<size_t>(static_cast<const uint8_t*>(last) - static_cast<const uint8_t*>(first));
        if (bytes)
            std::memcpy(destination, first, bytes);
        return;
    }
    auto* done = static_cast<uint8_t*>(destination);
    try {
        for (auto* p = static_cast<const uint8_t*>(first); p < static_cast<const uint8_t*>(last);
             p += descriptor.size) {
            CopyValue(descriptor, done, p);
            // Moves on once the copy is complete, so after an exception the bytes from destination
            // to done hold exactly the finished copies.
            done += descriptor.size;
        }
    } catch (...) {
        DestroyRange(descriptor, destination, done);
        throw;
    }
}

BoxedValue::BoxedValue(const BoxedValue& other) : descriptor_(other.descriptor_), tag_(other.tag_) {
    // A box without data, or of size 0, passes on its descriptor and tag and gets no block.
    if (other.data_ == nullptr || descriptor_.size == 0)
        return;
    void* block = std::malloc(descriptor_.size);
    if (block == nullptr)
        throw std::bad_alloc();
    try {
        CopyElement(descriptor_, block, other.data_);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the block has to be freed here.
        std::free(block);
        throw;
    }
    data_ = block;
}

BoxedValue::BoxedValue(BoxedValue&& other) noexcept
    : descriptor_(other.descriptor_), data_(std::exchange(other.data_, nullptr)), tag_(other.tag_) {
    // The source gives up its block and is left as an empty box with tag 0, so its destructor has
    // nothing to free.
    other.descriptor_ = EmptyDescriptor();
    other.tag_ = 0;
}

BoxedValue& BoxedValue::operator=(BoxedValue other) noexcept {
    // The parameter already holds the new value, copied or moved before this body runs; after the
    // swap its destructor frees the old contents. Self-assignment needs no extra test.
    swap(other);
    return *this;
}

BoxedValue::~BoxedValue() {
    if (data_ == nullptr)
        return;
    if (!(descriptor_.flags & kTypeNoDestroy))
        DestroyValue(descriptor_, data_);
    std::free(data_);
}

void BoxedValue::swap(BoxedValue& other) noexcept {
    // The block pointer changes hands, so the boxed values stay at their addresses and none is
    // copied.
    std::swap(descriptor_, other.descriptor_);
    std::swap(data_, other.data_);
    std::swap(tag_, other.tag_);
}

OXA_ENGINE_RT_END
}  // namespace oxa
