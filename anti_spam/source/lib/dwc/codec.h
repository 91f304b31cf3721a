#pragma once

// One codec per kind of field or item, so that plain records, choices and sequences are written
// once over every kind: the numbers (uint32 with its 5-byte limit, uint64, int64), the 16-byte
// fixed block and every value derived from Atom. Each codec gives Encode, Decode, WriteXml,
// WriteJson, ReadXml, a fresh value on an allocator and the element name of a sequence item.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "DIdavo/VEXAllocator.h"
#include "dwc/atom.h"
#include "dwc/encoding.h"

namespace dwc {

// The 16 raw bytes of an MD5 digest; a fixed block, not an Atom.
struct RAW_MD5Signature {
    static constexpr const char* kTypeName = "RAW_MD5Signature";
    uint8_t bytes[16] = {};

    friend bool operator==(const RAW_MD5Signature&, const RAW_MD5Signature&) = default;
};

template <typename T, typename = void>
struct Codec;

namespace detail {

CodecResult ReadNumberText(uint64_t* out, const char* text, int64_t size, int level, const char* name,
                           const char* default_name);
CodecResult ReadSignedText(int64_t* out, const char* text, int64_t size, int level, const char* name);

template <typename N>
struct UnsignedCodec {
    static constexpr bool kReadable = true;
    static N Make(const VEXAllocator*) { return 0; }
    static CodecResult Encode(const N& v, Writer writer, void* context) {
        return varint_write(v, writer, context);
    }
    static CodecResult WriteXml(const N& v, Writer writer, void* context, int level, const char* name) {
        return xml_write_uint64(v, writer, context, level, name != nullptr ? name : Codec<N>::kItemName);
    }
    static CodecResult WriteJson(const N& v, Writer writer, void* context, int level, const char* name) {
        return json_write_uint64(v, writer, context, level, name);
    }
    static CodecResult ReadXml(N& v, const char* text, int64_t size, int level, const char* name) {
        uint64_t value = 0;
        CodecResult r = ReadNumberText(&value, text, size, level, name, Codec<N>::kItemName);
        if (r.status == 0) {
            v = static_cast<N>(value);
        }
        return r;
    }
};

}  // namespace detail

// At most a 5-byte varint; the low 32 bits are kept.
template <>
struct Codec<uint32_t> : detail::UnsignedCodec<uint32_t> {
    static constexpr const char* kItemName = "uint32-t";
    static constexpr bool kJsonItemNamed = true;
    static CodecResult Decode(uint32_t& v, const uint8_t* bytes, int64_t size) {
        uint64_t value = 0;
        CodecResult r = varint_read_value(&value, bytes, size);
        if (r.status == 0) {
            if (r.count > 5) {
                return {-1, 0};
            }
            v = static_cast<uint32_t>(value);
        }
        return r;
    }
};

template <>
struct Codec<uint64_t> : detail::UnsignedCodec<uint64_t> {
    static constexpr const char* kItemName = "uint64-t";
    static constexpr bool kJsonItemNamed = false;
    static CodecResult Decode(uint64_t& v, const uint8_t* bytes, int64_t size) {
        return varint_read_value(&v, bytes, size);
    }
};

// The varint of the two's-complement bits: a negative value takes ten bytes.
template <>
struct Codec<int64_t> {
    static constexpr const char* kItemName = "int64-t";
    static constexpr bool kJsonItemNamed = false;
    static constexpr bool kReadable = true;
    static int64_t Make(const VEXAllocator*) { return 0; }
    static CodecResult Encode(const int64_t& v, Writer writer, void* context) {
        return varint_write(static_cast<uint64_t>(v), writer, context);
    }
    static CodecResult Decode(int64_t& v, const uint8_t* bytes, int64_t size) {
        uint64_t value = 0;
        CodecResult r = varint_read_value(&value, bytes, size);
        if (r.status == 0) {
            v = static_cast<int64_t>(value);
        }
        return r;
    }
    static CodecResult WriteXml(const int64_t& v, Writer writer, void* context, int level, const char* name) {
        return xml_write_int64(v, writer, context, level, name);
    }
    static CodecResult WriteJson(const int64_t& v, Writer writer, void* context, int level, const char* name) {
        return json_write_int64(v, writer, context, level, name);
    }
    static CodecResult ReadXml(int64_t& v, const char* text, int64_t size, int level, const char* name) {
        return detail::ReadSignedText(&v, text, size, level, name);
    }
};

// All 16 bytes or nothing; written escaped, never read back from text.
template <>
struct Codec<RAW_MD5Signature> {
    static constexpr const char* kItemName = RAW_MD5Signature::kTypeName;
    static constexpr bool kJsonItemNamed = true;
    static constexpr bool kReadable = false;
    static RAW_MD5Signature Make(const VEXAllocator*) { return {}; }
    static CodecResult Encode(const RAW_MD5Signature& v, Writer writer, void* context) {
        return raw_write(v.bytes, 16, writer, context);
    }
    static CodecResult Decode(RAW_MD5Signature& v, const uint8_t* bytes, int64_t size) {
        if (size < 16) {
            return {1, 0};
        }
        return raw_read(v.bytes, 16, bytes, size, nullptr);
    }
    static CodecResult WriteXml(const RAW_MD5Signature& v, Writer writer, void* context, int level,
                                const char* name) {
        return xml_write_escaped(v.bytes, 16, writer, context, level, name);
    }
    static CodecResult WriteJson(const RAW_MD5Signature&, Writer writer, void* context, int level,
                                 const char* name) {
        return json_write_unsupported(writer, context, level, name);
    }
    static CodecResult ReadXml(RAW_MD5Signature&, const char*, int64_t, int, const char*) { return {-1, 0}; }
};

// Every value derived from Atom codes itself.
template <typename T>
struct Codec<T, std::enable_if_t<std::is_base_of_v<Atom, T>>> {
    static constexpr const char* kItemName = T::kTypeName;
    static constexpr bool kJsonItemNamed = false;
    static constexpr bool kReadable = T::kReadable;
    static T Make(const VEXAllocator* allocator) { return T(allocator); }
    static CodecResult Encode(const T& v, Writer writer, void* context) { return v.Encode(writer, context); }
    static CodecResult Decode(T& v, const uint8_t* bytes, int64_t size) { return v.Decode(bytes, size); }
    static CodecResult WriteXml(const T& v, Writer writer, void* context, int level, const char* name) {
        return v.WriteXml(writer, context, level, name);
    }
    static CodecResult WriteJson(const T& v, Writer writer, void* context, int level, const char* name) {
        return v.WriteJson(writer, context, level, name);
    }
    static CodecResult ReadXml(T& v, const char* text, int64_t size, int level, const char* name) {
        return v.ReadXml(text, size, level, name);
    }
};

namespace detail {

// Markup whose writer result is not examined (only string bytes are).
inline int64_t Markup(const char* a, const char* b, const char* c, Writer writer, void* context) {
    return write_three_texts(a, b, c, writer, context);
}

// Skips the lead-in of an element at the level: false when the text is shorter than it.
inline bool SkipLeadIn(int64_t* position, int64_t size, int level) {
    if (level > 0) {
        *position += xml_indent_width(level);
    }
    return *position <= size;
}

// Reads an opening tag at the position: the expected name must begin the tag's text. The tag's
// text (between '<' and '>') is given back. -1 on a mismatch, 1 without a further '>'.
CodecResult ReadOpenTag(const char* text, int64_t size, int64_t position, const char* name, const char** tag,
                        int64_t* tag_length);
// Reads the next tag whatever its name, from the position to its '>'.
CodecResult ReadAnyTag(const char* text, int64_t size, int64_t position);
// The position of "</" tag ">" at or after the position, or -1.
int64_t FindClosingTag(const char* text, int64_t size, int64_t position, const char* tag, int64_t tag_length);

}  // namespace detail

}  // namespace dwc
