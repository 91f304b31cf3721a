#pragma once

// The small formatter of exception reports: padded texts and integers in any base from 2 to 36.

#include <cstddef>
#include <cstdint>
#include <string>

#include "oxa/rtl/string.h"
#include "oxa_engine_rt/generation.h"

namespace oxa {
OXA_ENGINE_RT_BEGIN

using ShortText = std::string;

struct FormatSpec {
    uint32_t width = 0;
    int32_t base = 10;
    int32_t precision = -1;  // negative: no limit
    int32_t align = 1;       // positive right, 0 internal, negative left
    wchar_t fill = L' ';
    bool alternate = false;
};

void AppendPadded(ShortText& out, const FormatSpec& format, const char* text, size_t n, const char* prefix,
                  size_t prefix_length);
void AppendInteger(ShortText& out, const FormatSpec& format, uint64_t value, int base, const char* prefix,
                   size_t prefix_length);
void AppendCString(ShortText& out, const FormatSpec& format, const char* text);
// "0x" and `digits` lower-case hexadecimal digits.
void AppendHex(ShortText& out, uint64_t value, uint32_t digits);
// Unit by unit through the locale: a unit that gives one byte appends it, the first that does not
// ends the value.
void AppendUtf16Value(ShortText& out, const FormatSpec& format, const u16string_t& text);

OXA_ENGINE_RT_END
}  // namespace oxa
