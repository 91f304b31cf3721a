#include "oxa/serialization/binary_serializer.h"

#include <algorithm>
#include <cstring>

#include "error_reports.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/serialization/serializer_base.h"
#include "oxa/serialization/utf16_units.h"
#include "serializer_objects.h"

namespace oxa {
using namespace value_type;
namespace {

using namespace binary_flags;

// The source named by this serializer's contract failures.
constexpr char kSource[] = "oxa/source/serialization/source/binary_serializer";
constexpr int32_t kBadSettingLine = 29;
constexpr int32_t kNullBufferLine = 41;
constexpr int32_t kNullDataLine = 73;

constexpr uint32_t kCountOnly = 1;
constexpr uint32_t kOverflowed = 2;
constexpr uint32_t kMax32BitVarint = 5;
constexpr uint32_t kMax64BitVarint = 10;
constexpr uint32_t kMaxUnitBytes = 3;
constexpr uint64_t kMaxStringLength = 0x80000000u;

// The bytes of one call, for writing and for reading.
struct SerializationBuffer {
    uint8_t* data = nullptr;
    uint32_t capacity = 0;  // reading: the whole input
    uint32_t length = 0;    // reading: the readable end
    uint32_t position = 0;
    IAllocator* allocator = nullptr;
    uint8_t caller_owned = 1;
    uint8_t state = 0;
    uint32_t stored = 0;  // bytes really held at data (writing)

    // ---- Writing ----
    result_t Append(const void* bytes, size_t n) {
        if (static_cast<uint64_t>(length) + n > capacity) {
            const uint64_t wanted = std::max<uint64_t>(uint64_t{capacity} + capacity / 2, uint64_t{length} + n + 1);
            if (wanted > UINT32_MAX) return result::OutOfMemory;
            if (allocator) {
                auto* block = static_cast<uint8_t*>(allocator->Allocate(static_cast<size_t>(wanted)));
                if (!block) return result::OutOfMemory;
                if (stored) std::memcpy(block, data, stored);
                if (data && !caller_owned) allocator->Free(data);
                caller_owned = 0;
                data = block;
            } else if (state & kCountOnly) {
                state |= kOverflowed;
            } else {
                return result::BufferTooSmall;
            }
            capacity = static_cast<uint32_t>(wanted);
        }
        if (!(state & kOverflowed)) {
            if (n) std::memcpy(data + length, bytes, n);
            stored = length + static_cast<uint32_t>(n);
        }
        length += static_cast<uint32_t>(n);
        return result::NoError;
    }
    result_t PutByte(uint8_t b) { return Append(&b, 1); }
    // Overwrites bytes already written, when they are held.
    void Patch(uint32_t at, const void* bytes, uint32_t n) {
        if (at + n <= stored) std::memcpy(data + at, bytes, n);
    }
    // Frees a block this call grew; the caller's own room is never freed.
    void FreeGrown() {
        if (data && !caller_owned && allocator) allocator->Free(data);
        data = nullptr;
        caller_owned = 1;
    }

    // ---- Reading ----
    uint32_t Remaining() const { return position < length ? length - position : 0; }
    const uint8_t* Current() const { return data + position; }
    result_t GetByte(uint8_t* b) {
        if (!Remaining()) return result::OutOfSpace;
        *b = data[position++];
        return result::NoError;
    }
    // Fixed-width little-endian: nothing left is OutOfSpace, a cut number InvalidSize.
    result_t GetFixed(void* out, uint32_t n) {
        const uint32_t left = Remaining();
        if (!left) return result::OutOfSpace;
        if (left < n) {
            position = length;
            return result::InvalidSize;
        }
        std::memcpy(out, data + position, n);
        position += n;
        return result::NoError;
    }
    void Skip(uint32_t n) { position = std::min<uint64_t>(uint64_t{position} + n, std::max(position, length)); }
};

// Most significant group first; every byte but the last has bit 7 set.
result_t PutVarint(SerializationBuffer& buf, uint64_t v) {
    uint8_t bytes[kMax64BitVarint];
    int n = 0;
    do {
        bytes[n++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    uint8_t out[kMax64BitVarint];
    for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(bytes[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    return buf.Append(out, static_cast<size_t>(n));
}

result_t GetVarint(SerializationBuffer& buf, uint32_t limit, uint64_t* out) {
    if (!buf.Remaining()) return result::OutOfSpace;
    uint64_t v = 0;
    for (uint32_t i = 0; i < limit; ++i) {
        uint8_t b;
        if (buf.GetByte(&b) < 0) return result::InvalidSize;
        v = (v << 7) | (b & 0x7F);
        if (!(b & 0x80)) {
            *out = v;
            return result::NoError;
        }
    }
    return result::UnspecifiedError;
}

result_t GetVarint32(SerializationBuffer& buf, uint32_t* out) {
    uint64_t v = 0;
    const result_t r = GetVarint(buf, kMax32BitVarint, &v);
    if (r >= 0) *out = static_cast<uint32_t>(v);
    return r;
}

// A length in front of bytes that must all be readable.
result_t GetLength(SerializationBuffer& buf, uint32_t* length) {
    const result_t r = GetVarint32(buf, length);
    if (r < 0) return r;
    if (*length >= kMaxStringLength || *length > buf.Remaining()) return result::UnspecifiedError;
    return result::NoError;
}

struct BinaryContext : SerializationContext {
    SerializationBuffer* buffer = nullptr;
    uint32_t level_start = 0;
    uint32_t flags = 0;
};

BinaryContext* Binary(SerializationContext* ctx) { return static_cast<BinaryContext*>(ctx); }

BinaryContext ChildOf(BinaryContext* parent, const ClassDescription* cls) {
    BinaryContext child;
    child.parent = parent;
    child.cls = cls;
    child.SkipUniqueId = parent->SkipUniqueId;
    child.StrictRead = parent->StrictRead;
    child.errors = parent->errors;
    child.buffer = parent->buffer;
    child.level_start = parent->buffer->length;
    child.flags = parent->flags;
    child.depth = parent->depth + 1;
    return child;
}

template <typename T>
T Load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

uint32_t DatumTag(const Value& value) {
    return value.type == (ValueByRef | ByteVector) ? static_cast<uint32_t>(ByteVector) : value.base_type();
}

result_t PutUtf16(SerializationBuffer& buf, const u16string_t& text, bool stream_format) {
    const size_t units = text.size();
    if (units >= kMaxStringLength / 2) return result::InvalidSize;
    if (stream_format) {
        if (units == 0) return PutVarint(buf, 0);
        result_t r = PutVarint(buf, (units + 1) * 2);
        if (r < 0) return r;
    } else {
        result_t r = PutVarint(buf, units);
        if (r < 0) return r;
    }
    // Units go through a stack block that is flushed whenever a unit might not fit.
    uint8_t block[258];
    size_t used = 0;
    for (size_t i = 0; i < units; ++i) {
        if (sizeof(block) - used <= 4) {
            const result_t r = buf.Append(block, used);
            if (r < 0) return r;
            used = 0;
        }
        const uint32_t u = text[i];
        if (stream_format) {
            used += Utf16UnitsToUtf8(&text[i], 1, reinterpret_cast<char*>(block + used));
        } else if (u < 0x80) {
            block[used++] = static_cast<uint8_t>(u);
        } else if (u < 0x4000) {
            block[used++] = static_cast<uint8_t>(0x80 | (u >> 7));
            block[used++] = static_cast<uint8_t>(u & 0x7F);
        } else {
            block[used++] = static_cast<uint8_t>(0x80 | (u >> 14));
            block[used++] = static_cast<uint8_t>(0x80 | ((u >> 7) & 0x7F));
            block[used++] = static_cast<uint8_t>(u & 0x7F);
        }
    }
    if (stream_format) block[used++] = 0;
    return buf.Append(block, used);
}

result_t GetUtf16(SerializationBuffer& buf, u16string_t& text, bool stream_format) {
    uint32_t count = 0;
    result_t r = GetVarint32(buf, &count);
    if (r < 0) return r;
    const uint32_t units = stream_format ? count / 2 : count;
    if (units > buf.Remaining()) return result::UnspecifiedError;
    u16string_t decoded(text.allocator());
    decoded.reserve_extra(nullptr, units);
    if (stream_format) {
        // NUL-terminated runs until the count is reached; the reader never passes the readable end.
        while (decoded.size() < units) {
            const uint8_t* run = buf.Current();
            const auto* nul = static_cast<const uint8_t*>(std::memchr(run, 0, buf.Remaining()));
            if (!nul) return result::UnspecifiedError;
            const uint32_t n = static_cast<uint32_t>(nul - run) + 1;
            AppendLenientUtf8(run, n, decoded);
            buf.Skip(n);
        }
        if (units) decoded.resize(units - 1);
    } else {
        for (uint32_t i = 0; i < units; ++i) {
            uint32_t unit = 0;
            for (uint32_t k = 0;; ++k) {
                uint8_t b;
                if (k == kMaxUnitBytes || buf.GetByte(&b) < 0) return result::UnspecifiedError;
                unit = (unit << 7) | (b & 0x7F);
                if (!(b & 0x80)) break;
            }
            decoded.push_back(static_cast<char16_t>(unit));
        }
    }
    text.swap(decoded);
    return result::NoError;
}

class BinarySerializer : public ObjectRootEx<FullServiceStrategy>,
                         public IBinarySerializer,
                         public IBinarySerializerEx,
                         public SerializerBase {
public:
    using Interfaces = oxa::Interfaces<IBinarySerializer, IBinarySerializerEx>;

    BinarySerializer(IServiceLocator* locator, IClassDescriptionProvider* provider, uint32_t setting,
                     uint8_t use_registry)
        : ObjectRootEx(locator), SerializerBase(locator, provider, use_registry) {
        if (setting > 1) throw CheckFailedException(kSource, kBadSettingLine);
    }

    // ---- oxa::IBinarySerializer ----
    result_t Serialize(const void* object, const ClassDescription* cls, IAllocator* allocator, uint8_t** buffer,
                       uint32_t* size) override {
        const ObjectRef ref{object, cls};
        return SerializeRef(&ref, allocator, buffer, size, 0);
    }

    result_t SerializeRef(const ObjectRef* ref, IAllocator* allocator, uint8_t** buffer, uint32_t* size,
                          uint32_t flags) override {
        try {
            if (!buffer) throw CheckFailedException(kSource, kNullBufferLine);
            if (!ref || !ref->object || !ref->cls || !size) return result::InvalidArgument;
            SerializationBuffer buf;
            buf.data = *buffer;
            buf.capacity = *buffer ? *size : 0;
            buf.allocator = allocator;
            buf.state = (flags & BinaryMeasure) ? kCountOnly : 0;
            GrownBuffer grown{&buf};
            const result_t r = RunWrite(*ref, buf, flags, nullptr);
            if (r < 0) return r;
            *size = buf.length;
            if (buf.state & kOverflowed) return result::BufferTooSmall;
            grown.keep = true;
            *buffer = buf.data;
            return r;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t Deserialize(const uint8_t* data, uint32_t size, void** object, const ClassDescription* cls) override {
        try {
            if (!data) throw CheckFailedException(kSource, kNullDataLine);
            if (!object) return result::InvalidArgument;
            const ConstByteRange range{data, data + size};
            OwnedObjectRef ref{*object, cls, nullptr};
            uint32_t consumed = 0;
            const result_t r = DeserializeRef(&range, &ref, &consumed, 0);
            if (ref.allocator) ref.allocator->Release();
            if (r >= 0) *object = ref.object;
            return r;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t DeserializeRef(const ConstByteRange* range, OwnedObjectRef* ref, uint32_t* consumed,
                            uint32_t flags) override {
        if (!range || !ref || !consumed) return result::InvalidArgument;
        SerializationBuffer buf;
        if (!InputOf(*range, buf)) return result::InvalidArgument;
        result_t r = ReadHeader(buf, flags, nullptr, nullptr);
        if (r < 0) return r;
        r = RunRead(*ref, buf, flags, nullptr);
        *consumed = buf.position;
        return r;
    }

    // ---- oxa::IBinarySerializerEx ----
    result_t Serialize(const ObjectRef* ref, IAllocator* allocator, const uint32_t* flags, ByteRange* range,
                       IBinarySerializationError** error) override {
        if (!ref || !ref->object || !ref->cls || !range) return result::InvalidArgument;
        SerializationBuffer buf;
        if (range->begin != range->end) {
            if (!range->begin || range->end < range->begin || range->end - range->begin > UINT32_MAX) {
                return result::InvalidArgument;
            }
            buf.data = range->begin;
            buf.capacity = static_cast<uint32_t>(range->end - range->begin);
        }
        buf.allocator = allocator;
        ErrorChain chain;
        GrownBuffer grown{&buf};
        const result_t r = RunWrite(*ref, buf, flags ? *flags : 0, error ? &chain.head : nullptr);
        if (r < 0) {
            HandOut(chain, buf.length, error);
            return r;
        }
        grown.keep = true;
        *range = ByteRange{buf.data, buf.data + buf.length};
        return r;
    }

    result_t GetSerializedSize(const ObjectRef* ref, const uint32_t* flags, uint32_t* size,
                               IBinarySerializationError** error) override {
        if (!ref || !ref->object || !ref->cls || !size) return result::InvalidArgument;
        SerializationBuffer buf;
        buf.state = kCountOnly;
        ErrorChain chain;
        const result_t r = RunWrite(*ref, buf, flags ? *flags : 0, error ? &chain.head : nullptr);
        if (r < 0) {
            HandOut(chain, buf.length, error);
            return r;
        }
        *size = buf.length;
        return r;
    }

    result_t Deserialize(OwnedObjectRef* ref, BinaryFlagsAndVersion* flags, ConstByteRange* range,
                         IBinarySerializationError** error) override {
        if (!ref || !flags || !range) return result::InvalidArgument;
        SerializationBuffer buf;
        if (!InputOf(*range, buf)) return result::InvalidArgument;
        const uint32_t asked = flags->flags;
        result_t r = ReadHeader(buf, asked, &flags->version, asked == 0 ? &flags->flags : nullptr);
        if (r < 0) return r;
        ErrorChain chain;
        // The header has passed: the range tells what was consumed, also when the walk throws.
        struct ConsumedRange {
            ConstByteRange* range;
            const SerializationBuffer* buf;
            ~ConsumedRange() { range->end = range->begin + buf->position; }
        } consumed{range, &buf};
        r = RunRead(*ref, buf, asked, error ? &chain.head : nullptr);
        if (r < 0) HandOut(chain, static_cast<int32_t>(buf.position), error);
        return r;
    }

    // ---- Hooks ----
    result_t WriteValue(SerializationContext* ctx, const char*, uint32_t, const Value& value,
                        const FieldDescription*) override {
        SerializationBuffer& buf = *Binary(ctx)->buffer;
        const bool stream = (Binary(ctx)->flags & BinaryStreamFormat) != 0;
        const void* d = value.datum();
        switch (DatumTag(value)) {
            case Bool:
            case Int8:
            case UInt8: return buf.Append(d, 1);
            case Int16:
            case UInt16: return buf.Append(d, 2);
            case Int32:
            case UInt32: return PutVarint(buf, Load<uint32_t>(d));
            case Int64:
            case UInt64:
            case Double:
            case DateTime: return PutVarint(buf, Load<uint64_t>(d));
            case String: {
                const auto& s = *static_cast<const string_t*>(d);
                if (s.size() >= kMaxStringLength - 1) return result::InvalidSize;
                const bool nul = stream && !s.empty();
                result_t r = PutVarint(buf, s.size() + (nul ? 1 : 0));
                if (r < 0) return r;
                return buf.Append(s.data(), s.size() + (nul ? 1 : 0));
            }
            case WString: return PutUtf16(buf, *static_cast<const u16string_t*>(d), stream);
            case Bytes: {
                const auto& range = *static_cast<const BytesRange*>(d);
                const size_t n = static_cast<size_t>(range.end - range.begin);
                if (n >= kMaxStringLength) return result::InvalidSize;
                result_t r = PutVarint(buf, n);
                return r < 0 ? r : buf.Append(range.begin, n);
            }
            case ByteVector: {
                const auto& bytes = *static_cast<const byte_vector_t*>(d);
                if (bytes.size() >= kMaxStringLength) return result::InvalidSize;
                result_t r = PutVarint(buf, bytes.size());
                return r < 0 ? r : buf.Append(bytes.data(), bytes.size());
            }
            default: return result::NoError;
        }
    }

    result_t ReadValue(SerializationContext* ctx, const char*, uint32_t, Value& value,
                       const FieldDescription*) override {
        SerializationBuffer& buf = *Binary(ctx)->buffer;
        const bool stream = (Binary(ctx)->flags & BinaryStreamFormat) != 0;
        const uint32_t tag = DatumTag(value);
        // A plain value takes the tag afresh; Bytes keeps the range it was given.
        if (!value.by_ref() && tag != Bytes && tag != value_type::Object) CreateEmptyValue(tag, value);
        void* d = value.datum();
        uint64_t v = 0;
        result_t r;
        switch (tag) {
            case Bool: {
                uint8_t b;
                if ((r = buf.GetByte(&b)) < 0) return r;
                *static_cast<uint8_t*>(d) = b ? 1 : 0;
                return r;
            }
            case Int8:
            case UInt8: return buf.GetFixed(d, 1);
            case Int16:
            case UInt16: return buf.GetFixed(d, 2);
            case Int32:
            case UInt32: {
                uint32_t x;
                if ((r = GetVarint32(buf, &x)) < 0) return r;
                std::memcpy(d, &x, 4);
                return r;
            }
            case Int64:
            case UInt64:
            case Double:
            case DateTime:
                if ((r = GetVarint(buf, kMax64BitVarint, &v)) < 0) return r;
                std::memcpy(d, &v, 8);
                return r;
            case String: {
                uint32_t n;
                if ((r = GetLength(buf, &n)) < 0) return r;
                const uint32_t take = stream ? (n ? n - 1 : 0) : n;
                static_cast<string_t*>(d)->assign(reinterpret_cast<const char*>(buf.Current()), take);
                buf.Skip(n);
                return r;
            }
            case WString: return GetUtf16(buf, *static_cast<u16string_t*>(d), stream);
            case Bytes: {
                uint32_t n;
                if ((r = GetLength(buf, &n)) < 0) return r;
                auto& range = *static_cast<BytesRange*>(d);
                if (n > static_cast<size_t>(range.end - range.begin)) return result::UnspecifiedError;
                if (n) std::memcpy(range.begin, buf.Current(), n);
                range.end = range.begin + n;
                buf.Skip(n);
                return r;
            }
            case ByteVector: {
                uint32_t n;
                if ((r = GetLength(buf, &n)) < 0) return r;
                auto& bytes = *static_cast<byte_vector_t*>(d);
                bytes.clear();
                bytes.append(buf.Current(), n);
                buf.Skip(n);
                return r;
            }
            default: return result::NoError;
        }
    }

    result_t WriteObject(SerializationContext* ctx, const char*, uint32_t, const void* record,
                         const ClassDescription* cls, int mode) override {
        SerializationBuffer& buf = *Binary(ctx)->buffer;
        if (record && !cls) return result::MetaInformationNotFound;
        if (mode == kPointerObject) {
            result_t r = buf.PutByte(record ? 1 : 0);
            if (r < 0 || !record) return r;
            if ((r = PutVarint(buf, cls->id)) < 0) return r;
        }
        uint32_t count = 0;
        return WriteFields(ctx, cls, record, mode, &count);
    }

    result_t ReadObject(SerializationContext* ctx, const char*, uint32_t, void** record, const ClassDescription** cls,
                        const FieldDescription*, int mode) override {
        SerializationBuffer& buf = *Binary(ctx)->buffer;
        if (mode == kPointerObject) {
            uint8_t present = 0;
            result_t r = buf.GetByte(&present);
            if (r < 0) return r;
            if (!present) {
                *record = nullptr;
                return result::NoError;
            }
            uint32_t id = 0;
            if ((r = GetVarint32(buf, &id)) < 0) return r;
            const ClassDescription* found = nullptr;
            if ((r = GetMetaInfo(id, &found)) < 0) return r;
            if (!found) return result::MetaInformationNotFound;
            // Memory laid out for one class is never read as another.
            if (*cls) {
                if ((*cls)->id != found->id) return result::NotMatched;
            } else {
                *cls = found;
            }
        }
        if (!*cls) return result::MetaInformationNotFound;
        uint32_t count = 0;
        return ReadFields(ctx, *cls, record, mode, &count);
    }

    result_t WriteContainer(SerializationContext* ctx, const char*, uint32_t, const void* container,
                            const FieldDescription* field) override {
        ContainerAccessor* accessor = AccessorOf(*field);
        void* c = const_cast<void*>(container);
        uint32_t count = 0;
        result_t r = accessor->GetCount(c, &count);
        if (r < 0) return r;
        if ((r = PutVarint(*Binary(ctx)->buffer, count)) < 0) return r;
        const uint32_t flags = EffectiveFlags(*field);
        const uint32_t kind = KindOf(flags);
        FieldCopy copy;
        CopyFieldDescription(*field, copy);
        ClearContainerFlags(copy, flags);
        if (kind == field_kind::Inline || kind == field_kind::InlineOrValue || kind == field_kind::TypeIdPointer ||
            kind == field_kind::ClassPointer) {
            const ClassDescription* cls = ElementClass(accessor, *field);
            for (uint32_t i = 0; i < count; ++i) {
                ctx->item_index = static_cast<int32_t>(i);
                void* element = nullptr;
                if (accessor->GetElement(c, i, &element) < 0 || !element) break;
                if (kind == field_kind::TypeIdPointer || kind == field_kind::ClassPointer) {
                    r = WriteByKind(ctx, element, field);
                } else if (flags & field_flags::FieldPointer) {
                    const void* target = *static_cast<void* const*>(element);
                    const ClassDescription* target_cls = target ? ResolveFieldClass(target, field) : nullptr;
                    if (target && !target_cls) return result::MetaInformationNotFound;
                    r = WriteObject(ctx, "", i, target, target_cls, kPointerObject);
                } else {
                    if (!cls) return result::MetaInformationNotFound;
                    r = WriteObject(ctx, "", i, element, cls, kInlineObject);
                }
                if (r < 0) return r;
            }
            return result::NoError;
        }
        if ((r = accessor->GetElementDescription(TailOf(copy.field))) < 0) return r;
        for (uint32_t i = 0; i < count; ++i) {
            ctx->item_index = static_cast<int32_t>(i);
            void* element = nullptr;
            if (accessor->GetElement(c, i, &element) < 0 || !element) break;
            if ((r = WriteField(ctx, element, &copy.field)) < 0) return r;
        }
        return result::NoError;
    }

    result_t ReadContainer(SerializationContext* ctx, const char*, uint32_t, void* container,
                           const FieldDescription* field) override {
        SerializationBuffer& buf = *Binary(ctx)->buffer;
        ContainerAccessor* accessor = AccessorOf(*field);
        uint64_t count64 = 0;
        result_t r = GetVarint(buf, kMax64BitVarint, &count64);
        if (r < 0) return r;
        // Every element takes at least one byte.
        if (count64 > buf.Remaining()) return result::OutOfSpace;
        const auto count = static_cast<uint32_t>(count64);
        if ((r = accessor->Resize(container, count)) < 0 || count == 0) return r;
        const uint32_t flags = EffectiveFlags(*field);
        const uint32_t kind = KindOf(flags);
        FieldCopy copy;
        CopyFieldDescription(*field, copy);
        ClearContainerFlags(copy, flags);
        copy.field.name = "";
        uint32_t read = 0;
        r = result::NoError;
        if (kind == field_kind::Inline || kind == field_kind::InlineOrValue || kind == field_kind::TypeIdPointer ||
            kind == field_kind::ClassPointer) {
            const ClassDescription* cls = ElementClass(accessor, *field);
            for (uint32_t i = 0; i < count; ++i) {
                ctx->item_index = static_cast<int32_t>(i);
                void* element = nullptr;
                if ((r = accessor->GetElement(container, read, &element)) < 0 || !element) break;
                if (kind == field_kind::TypeIdPointer || kind == field_kind::ClassPointer) {
                    r = ReadByKind(ctx, &element, field);
                    if (r == result::MetaInformationNotFound && !ctx->StrictRead) r = result::NoError;
                } else if (flags & field_flags::FieldPointer) {
                    r = ReadPointedElement(ctx, static_cast<void**>(element), field, i);
                } else {
                    const ClassDescription* element_cls = cls;
                    r = element_cls ? ReadObject(ctx, "", i, &element, &element_cls, field, kInlineObject)
                                    : result::MetaInformationNotFound;
                }
                if (r < 0) break;
                ++read;
            }
        } else if ((r = accessor->GetElementDescription(TailOf(copy.field))) >= 0) {
            for (uint32_t i = 0; i < count; ++i) {
                ctx->item_index = static_cast<int32_t>(i);
                void* element = nullptr;
                if ((r = accessor->GetElement(container, i, &element)) < 0 || !element) break;
                if ((r = ReadField(ctx, element, &copy.field)) < 0) break;
                ++read;
            }
        }
        if (read < count) {
            const result_t resized = accessor->Resize(container, read);
            if (r >= 0) r = resized;
        }
        return r;
    }

    result_t WriteCustomField(SerializationContext* ctx, const void* data, const FieldDescription* field) override {
        FieldHandler* handler = field->handler;
        byte_vector_t bytes(serializer_allocator());
        const result_t r = HandlerLevel(*field) >= 2 ? handler->WriteToBytesWith(GetServiceLocator(), data, &bytes)
                                                     : handler->WriteToBytes(data, &bytes);
        if (r < 0) return r;
        if (bytes.size() > UINT32_MAX) return result::InvalidSize;
        const result_t appended = Binary(ctx)->buffer->Append(bytes.data(), bytes.size());
        return appended < 0 ? appended : r;
    }

    result_t ReadCustomField(SerializationContext* ctx, void* data, const FieldDescription* field) override {
        SerializationBuffer& buf = *Binary(ctx)->buffer;
        FieldHandler* handler = field->handler;
        if (HandlerLevel(*field) >= 2) {
            const uint8_t* first = buf.Current();
            const uint8_t* end = buf.data + std::max(buf.position, buf.length);
            ByteCursor cursor{first, end};
            const result_t r = handler->ReadFromBytesWith(GetServiceLocator(), data, &cursor);
            if (cursor.current >= first && cursor.current <= end) {
                buf.position = static_cast<uint32_t>(cursor.current - buf.data);
            }
            return r;
        }
        return handler->ReadFromBytes(data, buf.Current(), buf.Remaining());
    }

    result_t EndReadFields(SerializationContext* ctx, result_t rc) override {
        if (rc == result::OutOfSpace) return result::NoError;
        if (rc < 0) return rc;
        BinaryContext* b = Binary(ctx);
        if (!(b->flags & BinaryNoSizePrefixes)) b->buffer->position = std::max(b->buffer->position, b->buffer->length);
        return rc;
    }

    result_t WriteFields(SerializationContext* ctx, const ClassDescription* cls, const void* record, int nested,
                         uint32_t* count) override {
        BinaryContext* b = Binary(ctx);
        if (!nested && !Framed(b, nested)) return SerializerBase::WriteFields(ctx, cls, record, nested, count);
        BinaryContext child = ChildOf(b, cls);
        if (child.depth > kMaxNestingDepth) return result::UnspecifiedError;
        if (!Framed(b, nested)) return SerializerBase::WriteFields(&child, cls, record, nested, count);
        SerializationBuffer& buf = *b->buffer;
        const uint32_t start = buf.length;
        const uint8_t zero[4] = {};
        result_t r = buf.Append(zero, 4);
        if (r < 0) return r;
        r = SerializerBase::WriteFields(&child, cls, record, nested, count);
        if (r < 0) return r;
        const uint32_t size = (b->flags & BinaryAbsoluteSizes) ? buf.length : buf.length - start - 4;
        uint8_t le[4];
        std::memcpy(le, &size, 4);
        buf.Patch(start, le, 4);
        return r;
    }

    result_t ReadFields(SerializationContext* ctx, const ClassDescription* cls, void** record, int nested,
                        uint32_t* count) override {
        BinaryContext* b = Binary(ctx);
        if (!nested && !Framed(b, nested)) return SerializerBase::ReadFields(ctx, cls, record, nested, count);
        BinaryContext child = ChildOf(b, cls);
        if (child.depth > kMaxNestingDepth) return result::UnspecifiedError;
        if (!Framed(b, nested)) return SerializerBase::ReadFields(&child, cls, record, nested, count);
        SerializationBuffer& buf = *b->buffer;
        uint32_t size = 0;
        result_t r = buf.GetFixed(&size, 4);
        if (r < 0) return r;
        const uint64_t end = (b->flags & BinaryAbsoluteSizes) ? uint64_t{size} : uint64_t{buf.position} + size;
        if (end > buf.capacity) return result::OutOfSpace;
        const uint32_t enclosing = buf.length;
        buf.length = static_cast<uint32_t>(end);
        r = SerializerBase::ReadFields(&child, cls, record, nested, count);
        buf.length = enclosing;
        return r;
    }

    result_t ReportError(SerializationContext* ctx, const ClassDescription* cls, const FieldDescription* field,
                         result_t code) override {
        if (!ctx->errors) return result::NoError;
        SerializationErrorReport* report = NewBinaryErrorReport(GetServiceLocator(), code, cls, field, ctx->item_index);
        SerializationErrorReport::Append(ctx->errors, report);
        report->Release();
        return result::NoError;
    }

private:
    struct GrownBuffer {
        SerializationBuffer* buf;
        bool keep = false;
        ~GrownBuffer() {
            if (!keep) buf->FreeGrown();
        }
    };

    static bool Framed(const BinaryContext* b, int nested) {
        return (nested || (b->flags & BinaryAbsoluteSizes)) && !(b->flags & BinaryNoSizePrefixes);
    }

    // An element that holds a pointer to its record: a null one receives a new record, an absent
    // one in the stream leaves the element as it was.
    result_t ReadPointedElement(SerializationContext* ctx, void** element, const FieldDescription* field,
                                uint32_t index) {
        void* target = *element;
        const ClassDescription* cls = ResolveFieldClass(target, field);
        const result_t r = ReadObject(ctx, "", index, &target, &cls, field, kPointerObject);
        if (r >= 0 && target && !*element) *element = target;
        return r;
    }

    static bool InputOf(const ConstByteRange& range, SerializationBuffer& buf) {
        if (range.end < range.begin || (!range.begin && range.end) || range.end - range.begin > UINT32_MAX) {
            return false;
        }
        buf.data = const_cast<uint8_t*>(range.begin);
        buf.capacity = buf.length = static_cast<uint32_t>(range.end - range.begin);
        buf.position = 0;
        return true;
    }

    static result_t WriteHeader(SerializationBuffer& buf, uint32_t flags) {
        if (flags & BinaryNoHeader) return result::NoError;
        if (flags & BinaryStreamFormat) {
            const uint32_t words[2] = {2, ~flags & 3};
            const result_t r = buf.Append("strm", 4);
            return r < 0 ? r : buf.Append(words, sizeof(words));
        }
        const uint16_t words[2] = {1, static_cast<uint16_t>(flags & 0xFFFF)};
        return buf.Append(words, sizeof(words));
    }

    static result_t ReadHeader(SerializationBuffer& buf, uint32_t flags, uint32_t* version, uint32_t* stored_flags) {
        if (flags & (BinaryNoHeader | BinaryStreamFormat)) {
            if (version) *version = 1;
            return result::NoError;
        }
        uint16_t words[2];
        result_t r = buf.GetFixed(&words[0], 2);
        if (r < 0) return r;
        if ((r = buf.GetFixed(&words[1], 2)) < 0) return r;
        if (version) *version = words[0];
        if (flags != 0 && flags != words[1]) return result::InvalidSignature;
        if (flags == 0 && stored_flags) *stored_flags = words[1];
        return result::NoError;
    }

    result_t RunWrite(const ObjectRef& ref, SerializationBuffer& buf, uint32_t flags,
                      SerializationErrorReport** errors) {
        result_t r = WriteHeader(buf, flags);
        if (r < 0) return r;
        BinaryContext ctx;
        ctx.cls = ref.cls;
        ctx.errors = errors;
        ctx.buffer = &buf;
        ctx.level_start = buf.length;
        ctx.flags = flags;
        r = BeginSerialize(&ctx);
        if (r >= 0) r = SerializeRoot(&ctx, ref.object, ref.cls);
        return EndSerialize(&ctx, r);
    }

    result_t RunRead(OwnedObjectRef& ref, SerializationBuffer& buf, uint32_t flags,
                     SerializationErrorReport** errors) {
        BinaryContext ctx;
        ctx.cls = ref.cls;
        ctx.errors = errors;
        ctx.buffer = &buf;
        ctx.level_start = buf.length;
        ctx.flags = flags;
        void* object = ref.object;
        const ClassDescription* cls = ref.cls;
        result_t r = BeginDeserialize(&ctx);
        if (r >= 0) r = DeserializeRoot(&ctx, &object, &cls);
        r = EndDeserialize(&ctx, r);
        if (r >= 0 && !ref.object && object) {
            // The new record was made by this serializer's allocator, which must free it.
            IAllocator* allocator = serializer_allocator();
            allocator->AddRef();
            if (ref.allocator) ref.allocator->Release();
            ref = OwnedObjectRef{object, cls, allocator};
        } else if (r < 0 && !ref.object && object && cls) {
            cls->operations->Destroy(object);
            serializer_allocator()->Free(object);
        }
        return r;
    }

    static void HandOut(ErrorChain& chain, int32_t offset, IBinarySerializationError** error) {
        if (!error) return;
        *error = nullptr;
        if (!chain.head) return;
        SetChainOffset(chain.head, offset);
        chain.head->QueryInterface(IBinarySerializationError::iid, reinterpret_cast<void**>(error));
    }
};

}  // namespace

IBinarySerializerEx* NewBinarySerializer(IServiceLocator* locator, IClassDescriptionProvider* provider,
                                         uint32_t setting, uint8_t use_registry) {
    auto* object = new ::oxa::Object<BinarySerializer>(locator, provider, setting, use_registry);
    return object;
}

}  // namespace oxa
