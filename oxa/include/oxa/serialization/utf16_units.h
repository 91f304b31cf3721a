#pragma once

// UTF-8 over single UTF-16 code units, as the serialized forms keep text: every unit becomes one
// to three bytes on its own (a surrogate pair two three-byte sequences), and the lenient reverse
// turns every one- to three-byte sequence into one unit and anything else into '?'.

#include <cstddef>
#include <cstdint>

#include "oxa/rtl/string.h"

namespace oxa {

inline size_t Utf8LengthOfUnit(char16_t unit) { return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3; }

// Writes at most 3 bytes per unit to `out` and returns the number written.
size_t Utf16UnitsToUtf8(const char16_t* units, size_t count, char* out);

// Appends the units of `length` bytes to `target`.
void AppendLenientUtf8(const uint8_t* bytes, size_t length, u16string_t& target);

}  // namespace oxa
