#pragma once

// Converters between UTF-8, UTF-16, UTF-32 and the process locale's multibyte encoding.
// Each checks and measures the whole source first, then writes from `offset` on and sets the
// target's length to offset + converted length; a rejected source leaves the target untouched.
// Results: 0, InvalidArgument (source rejected) or OutOfMemory (target could not grow).

#include <ostream>
#include <string>

#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"

namespace oxa {

// `offset` npos means the target's current end.
constexpr size_t kAtEnd = static_cast<size_t>(-1);

struct Utf8ToUtf16Converter {
    // Lenient on purpose: continuation bytes are not checked, overlong forms and surrogate values
    // pass as decoded; only a bad lead byte, a cut-off sequence or a value above 0x10FFFF fails.
    static result_t AppendTo(const char* first, const char* last, u16string_t& target, size_t offset = kAtEnd);
};

struct Utf16ToUtf8Converter {
    // Rejects nothing: unpaired surrogates become three-byte sequences.
    static result_t Convert(const char16_t* first, const char16_t* last, std::string& target, size_t offset = kAtEnd);
    static result_t Convert(const char16_t* first, const char16_t* last, string_t& target, size_t offset = kAtEnd);
};

struct Utf32ToUtf16Converter {
    static result_t AppendTo(const wchar_t* first, const wchar_t* last, u16string_t& target, size_t offset = kAtEnd);
    // Into a fixed buffer of `units` units, always terminated: OutOfMemory when it does not fit
    // (less one unit for the terminator), InvalidArgument for a value above 0x10FFFF.
    static result_t Convert(const wchar_t* text, char16_t* buffer, size_t units);
};

struct Utf32ToUtf8Converter {
    // Code points as unsigned 32-bit values, in the long forms of up to six bytes (lead bytes up to
    // 0xFD). Returns the bytes they take, written into `buffer` when one is given. 0 for an empty
    // input, a surrogate, a value of 0x80000000 or more, or a code point that no longer fits the
    // capacity (the bytes written before it are then not counted).
    static size_t Convert(const uint32_t* code_points, size_t count, char* buffer, size_t capacity);
};

struct MultibyteToUtf16Converter {
    static result_t AppendTo(const char* first, const char* last, u16string_t& target, size_t offset = kAtEnd);
};

struct Utf16ToLocaleConverter {
    static result_t Convert(const char16_t* first, const char16_t* last, string_t& target, size_t offset = kAtEnd);
};

struct Utf16ToU16StringAppender {
    static result_t Append(const char16_t* first, const char16_t* last, u16string_t& target, size_t offset = kAtEnd);
};

struct NarrowCopyAppender {
    // A null text appends nothing.
    static result_t Append(const char* text, string_t& target, size_t offset = kAtEnd);
};

// UTF-8 to a new UTF-16 string; a rejected source throws CheckResultFailedException.
u16string_t StdStringToU16String(const std::string& text);
// The same for a zero-terminated UTF-8 text (null: empty).
u16string_t ToU16String(const char* text);

// Writes the text in the locale's encoding; a text the locale cannot encode writes nothing.
void AppendU16StringToStream(std::ostream& stream, const u16string_t& text);

// UTF-16 decoding shared by the writers of UTF-8 and locale text: a high surrogate followed by a
// low one inside the range is one code point, every other unit stands for itself.
inline uint32_t NextCodePoint(const char16_t*& p, const char16_t* last) {
    const uint32_t unit = *p++;
    if (unit >= 0xD800 && unit <= 0xDBFF && p != last && *p >= 0xDC00 && *p <= 0xDFFF) {
        const uint32_t low = *p++;
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit;
}

inline size_t Utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes Utf8Length(cp) bytes.
inline char* PutUtf8(char* out, uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

}  // namespace oxa
