#include "oxa/rtl/conversion.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <typeinfo>

namespace oxa {

namespace {

// Sizes the target to offset + count (new characters zero) and hands the write position over.
template <typename Target, typename Write>
result_t Place(Target& target, size_t offset, size_t count, Write write) {
    if (offset == kAtEnd) offset = target.size();
    size_t length;
    if (__builtin_add_overflow(offset, count, &length)) return result::OutOfMemory;
    try {
        target.resize(length);
    } catch (...) {
        return result::OutOfMemory;
    }
    write(target.data() + offset);
    return result::NoError;
}

// One UTF-8 sequence at p; 0 when it is rejected.
size_t DecodeUtf8(const unsigned char* p, const unsigned char* last, uint32_t& cp) {
    const unsigned char lead = *p;
    size_t more;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        more = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (static_cast<size_t>(last - p) <= more) return 0;
    for (size_t i = 1; i <= more; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    if (cp > 0x10FFFF) return 0;
    return more + 1;
}

// Length of the run of ASCII bytes at p, 8 bytes at a time.
size_t AsciiRun(const unsigned char* p, const unsigned char* last) {
    const unsigned char* q = p;
    while (last - q >= 8) {
        uint64_t word;
        std::memcpy(&word, q, 8);
        if (word & 0x8080808080808080ull) break;
        q += 8;
    }
    while (q != last && *q < 0x80) ++q;
    return static_cast<size_t>(q - p);
}

char16_t* PutUtf16(char16_t* out, uint32_t cp) {
    if (cp < 0x10000) {
        *out++ = static_cast<char16_t>(cp);
    } else {
        *out++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
    return out;
}

// One locale character at p with a fresh state; its length in bytes, 0 when rejected.
size_t DecodeLocale(const char* p, const char* last, uint32_t& cp) {
    if (*p == 0) {
        cp = 0;
        return 1;
    }
    std::mbstate_t state{};
    wchar_t wc = 0;
    const size_t n = std::mbrtowc(&wc, p, static_cast<size_t>(last - p), &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) return 0;
    cp = static_cast<uint32_t>(wc);
    if (cp > 0x10FFFF) return 0;
    return n;
}

}  // namespace

result_t Utf8ToUtf16Converter::AppendTo(const char* first, const char* last, u16string_t& target, size_t offset) {
    auto* p = reinterpret_cast<const unsigned char*>(first);
    auto* end = reinterpret_cast<const unsigned char*>(last);
    size_t units = 0;
    for (auto* q = p; q != end;) {
        const size_t ascii = AsciiRun(q, end);
        units += ascii;
        q += ascii;
        if (q == end) break;
        uint32_t cp = 0;
        const size_t n = DecodeUtf8(q, end, cp);
        if (n == 0) return result::InvalidArgument;
        units += cp < 0x10000 ? 1 : 2;
        q += n;
    }
    return Place(target, offset, units, [&](char16_t* out) {
        while (p != end) {
            const size_t ascii = AsciiRun(p, end);
            for (size_t i = 0; i < ascii; ++i) out[i] = p[i];
            out += ascii;
            p += ascii;
            if (p == end) break;
            uint32_t cp = 0;
            p += DecodeUtf8(p, end, cp);
            out = PutUtf16(out, cp);
        }
    });
}

namespace {

template <typename Target>
result_t EncodeUtf8(const char16_t* first, const char16_t* last, Target& target, size_t offset) {
    size_t bytes = 0;
    for (const char16_t* p = first; p != last;) bytes += Utf8Length(NextCodePoint(p, last));
    return Place(target, offset, bytes, [&](char* out) {
        for (const char16_t* p = first; p != last;) out = PutUtf8(out, NextCodePoint(p, last));
    });
}

}  // namespace

result_t Utf16ToUtf8Converter::Convert(const char16_t* first, const char16_t* last, std::string& target,
                                       size_t offset) {
    return EncodeUtf8(first, last, target, offset);
}

result_t Utf16ToUtf8Converter::Convert(const char16_t* first, const char16_t* last, string_t& target,
                                       size_t offset) {
    return EncodeUtf8(first, last, target, offset);
}

size_t Utf32ToUtf8Converter::Convert(const uint32_t* code_points, size_t count, char* buffer, size_t capacity) {
    if (!code_points || count == 0) return 0;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t cp = code_points[i];
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp >= 0x80000000u) return 0;
        const size_t length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : cp < 0x200000 ? 4 : cp < 0x4000000 ? 5 : 6;
        if (buffer) {
            if (length > capacity - total) return 0;
            char* out = buffer + total;
            if (length == 1) {
                out[0] = static_cast<char>(cp);
            } else {
                static const unsigned char kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
                uint32_t rest = cp;
                for (size_t k = length - 1; k > 0; --k) {
                    out[k] = static_cast<char>(0x80 | (rest & 0x3F));
                    rest >>= 6;
                }
                out[0] = static_cast<char>(kLead[length] | rest);
            }
        }
        total += length;
    }
    return total;
}

result_t Utf32ToUtf16Converter::AppendTo(const wchar_t* first, const wchar_t* last, u16string_t& target,
                                         size_t offset) {
    size_t units = 0;
    for (const wchar_t* p = first; p != last; ++p) {
        const auto cp = static_cast<uint32_t>(*p);
        if (cp > 0x10FFFF) return result::InvalidArgument;
        units += cp < 0x10000 ? 1 : 2;
    }
    return Place(target, offset, units, [&](char16_t* out) {
        for (const wchar_t* p = first; p != last; ++p) out = PutUtf16(out, static_cast<uint32_t>(*p));
    });
}

result_t Utf32ToUtf16Converter::Convert(const wchar_t* text, char16_t* buffer, size_t units) {
    if (units == 0) return result::OutOfMemory;
    char16_t* out = buffer;
    char16_t* const stop = buffer + units - 1;  // one unit stays for the terminator
    result_t rc = result::NoError;
    for (const wchar_t* p = text; *p; ++p) {
        const auto cp = static_cast<uint32_t>(*p);
        if (cp > 0x10FFFF) {
            rc = result::InvalidArgument;
            break;
        }
        if (static_cast<size_t>(stop - out) < (cp < 0x10000 ? 1u : 2u)) {
            rc = result::OutOfMemory;
            break;
        }
        out = PutUtf16(out, cp);
    }
    *out = 0;
    return rc;
}

result_t MultibyteToUtf16Converter::AppendTo(const char* first, const char* last, u16string_t& target,
                                             size_t offset) {
    size_t units = 0;
    for (const char* p = first; p != last;) {
        uint32_t cp = 0;
        const size_t n = DecodeLocale(p, last, cp);
        if (n == 0) return result::InvalidArgument;
        units += cp < 0x10000 ? 1 : 2;
        p += n;
    }
    return Place(target, offset, units, [&](char16_t* out) {
        for (const char* p = first; p != last;) {
            uint32_t cp = 0;
            p += DecodeLocale(p, last, cp);
            out = PutUtf16(out, cp);
        }
    });
}

result_t Utf16ToLocaleConverter::Convert(const char16_t* first, const char16_t* last, string_t& target,
                                         size_t offset) {
    char one[MB_LEN_MAX];
    size_t bytes = 0;
    for (const char16_t* p = first; p != last;) {
        const uint32_t cp = NextCodePoint(p, last);
        if (cp == 0) {
            ++bytes;
            continue;
        }
        std::mbstate_t state{};
        const size_t n = std::wcrtomb(one, static_cast<wchar_t>(cp), &state);
        if (n == static_cast<size_t>(-1)) return result::InvalidArgument;
        bytes += n;
    }
    return Place(target, offset, bytes, [&](char* out) {
        for (const char16_t* p = first; p != last;) {
            const uint32_t cp = NextCodePoint(p, last);
            if (cp == 0) {
                *out++ = 0;
                continue;
            }
            std::mbstate_t state{};
            out += std::wcrtomb(out, static_cast<wchar_t>(cp), &state);
        }
    });
}

result_t Utf16ToU16StringAppender::Append(const char16_t* first, const char16_t* last, u16string_t& target,
                                          size_t offset) {
    // The source may be the target itself.
    u16string_t copy;
    try {
        copy.assign(first, static_cast<size_t>(last - first));
    } catch (...) {
        return result::OutOfMemory;
    }
    return Place(target, offset, copy.size(), [&](char16_t* out) {
        std::memcpy(out, copy.data(), copy.size() * sizeof(char16_t));
    });
}

result_t NarrowCopyAppender::Append(const char* text, string_t& target, size_t offset) {
    const size_t n = text ? std::strlen(text) : 0;
    string_t copy;
    try {
        copy.assign(text ? text : "", n);
    } catch (...) {
        return result::OutOfMemory;
    }
    return Place(target, offset, n, [&](char* out) { std::memcpy(out, copy.data(), n); });
}

void AppendU16StringToStream(std::ostream& stream, const u16string_t& text) {
    string_t narrow(text.allocator());
    if (Utf16ToLocaleConverter::Convert(text.begin(), text.end(), narrow, 0) < 0) return;
    stream.write(narrow.data(), static_cast<std::streamsize>(narrow.size()));
}

namespace {

u16string_t FromLocaleRange(const char* first, const char* last) {
    u16string_t out;
    const result_t rc = MultibyteToUtf16Converter::AppendTo(first, last, out, 0);
    if (rc == result::OutOfMemory) throw std::bad_alloc();
    if (rc < 0) throw std::bad_cast();
    return out;
}

}  // namespace

template <>
u16string_t u16string_t::FromLocaleCString(const char* text) {
    if (!text) return u16string_t();
    return FromLocaleRange(text, text + std::strlen(text));
}

template <>
u16string_t u16string_t::FromLocaleStdString(const std::string& text) {
    return FromLocaleRange(text.data(), text.data() + text.size());
}

template <>
u16string_t u16string_t::FromLocaleText(const string_t& text) {
    return FromLocaleRange(text.begin(), text.end());
}

template <>
u16string_t u16string_t::FromWideString(const std::wstring& text) {
    u16string_t out;
    const result_t rc = Utf32ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), out, 0);
    if (rc == result::OutOfMemory) throw std::bad_alloc();
    if (rc < 0) throw std::bad_cast();
    return out;
}

}  // namespace oxa
