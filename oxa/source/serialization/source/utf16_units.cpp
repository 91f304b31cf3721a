/*
 * Converts between UTF-16 units and bytes with each unit encoded by itself, so the halves of a
 * surrogate pair travel as two three-byte sequences and come back as the same two units.
 */
#include "oxa/serialization/utf16_units.h"

namespace oxa {

// The buffer needs room for up to 3 * count bytes, and no terminator is written.
size_t Utf16UnitsToUtf8(const char16_t* units, size_t count, char* out) {
    char* p = out;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t u = units[i];
        if (u < 0x80) {
            *p++ = static_cast<char>(u);
        } else if (u < 0x800) {
            *p++ = static_cast<char>(0xC0 | (u >> 6));
            *p++ = static_cast<char>(0x80 | (u & 0x3F));
        } else {
            *p++ = static_cast<char>(0xE0 | (u >> 12));
            *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return static_cast<size_t>(p - out);
}

void AppendLenientUtf8(const uint8_t* bytes, size_t length, u16string_t& target) {
    auto follower = [&](size_t i) { return i < length && (bytes[i] & 0xC0) == 0x80; };
    size_t i = 0;
    while (i < length) {
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            target.push_back(static_cast<char16_t>(b));
            ++i;
        } else if ((b & 0xE0) == 0xC0 && follower(i + 1)) {
            target.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (bytes[i + 1] & 0x3F)));
            i += 2;
        } else if ((b & 0xF0) == 0xE0 && follower(i + 1) && follower(i + 2)) {
            target.push_back(
                static_cast<char16_t>(((b & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F)));
            i += 3;
        } else {
            // One '?' stands for the whole rejected run, including the follower bytes after it:
            // the four-byte sequence F0 9F 98 80 gives a single '?'.
            target.push_back(u'?');
            ++i;
            while (follower(i)) ++i;
        }
    }
}

}  // namespace oxa
