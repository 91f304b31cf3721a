#pragma once

// The one UTF-16 to UTF-8 converter of the wrapper and the loader: a surrogate pair becomes one
// four-byte character, and a surrogate without its partner is refused, because writing it as
// three bytes would name another file or never match a list entry.

#include <cstddef>
#include <new>
#include <stdexcept>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/result.h"

// Whether every surrogate of [first, last) is half of a pair.
inline bool PairsComplete(const char16_t* first, const char16_t* last) noexcept {
    for (const char16_t* p = first; p != last;) {
        const char16_t* before = p;
        const uint32_t cp = oxa::NextCodePoint(p, last);
        if (p == before + 1 && cp >= 0xD800 && cp <= 0xDFFF)
            return false;
    }
    return true;
}

// Appends the UTF-8 form of [first, last) to `target` (any string with append(data, n)):
// 0; InvalidArgument for a broken pair, target untouched; OutOfMemory when it cannot grow.
template <typename S>
oxa::result_t AppendUtf16AsUtf8(const char16_t* first, const char16_t* last, S& target) noexcept {
    if (!PairsComplete(first, last))
        return oxa::result::InvalidArgument;
    try {
        char chunk[256];
        size_t used = 0;
        for (const char16_t* p = first; p != last;) {
            if (used > sizeof chunk - 4) {
                target.append(chunk, used);
                used = 0;
            }
            used = static_cast<size_t>(oxa::PutUtf8(chunk + used, oxa::NextCodePoint(p, last)) - chunk);
        }
        if (used != 0)
            target.append(chunk, used);
    } catch (const std::bad_alloc&) {
        return oxa::result::OutOfMemory;
    } catch (const std::length_error&) {
        return oxa::result::OutOfMemory;
    }
    return oxa::result::NoError;
}

// Makes `target` hold the UTF-8 form of a zero-terminated text; null or empty gives "". A broken
// pair leaves the target untouched.
template <typename S>
oxa::result_t ConvertUtf16ToUtf8(const char16_t* text, S& target) noexcept {
    const char16_t* end = text;
    while (end != nullptr && *end != 0)
        ++end;
    if (!PairsComplete(text, end))
        return oxa::result::InvalidArgument;
    target.clear();
    return AppendUtf16AsUtf8(text, end, target);
}
