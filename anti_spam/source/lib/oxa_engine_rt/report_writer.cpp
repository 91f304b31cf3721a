/*
 * Appends numbers and texts to a ShortText under a format of width, alignment, fill and precision.
 * The public functions first turn their value into bytes and then go through AppendPadded, which
 * alone places prefix and padding; AppendHex gets there through AppendInteger with a preset
 * format.
 */
#include "oxa_engine_rt/report_writer.h"

#include <climits>
#include <cstring>
#include <cwchar>

namespace oxa {
OXA_ENGINE_RT_BEGIN

namespace {

// The fill character as one byte; false when the locale gives it another length.
bool FillByte(wchar_t fill, char* byte) {
    if (fill == L'\0') {
        *byte = '\0';
        return true;
    }
    // Padding is counted in bytes, so a fill character that takes two, such as é in UTF-8, is
    // refused.
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    if (std::wcrtomb(bytes, fill, &state) != 1)
        return false;
    *byte = bytes[0];
    return true;
}

// If the fill has no single-byte form, the padding is dropped and the field comes out shorter than
// its width.
void AppendPad(ShortText& out, const FormatSpec& format, size_t pad) {
    char byte;
    if (pad > 0 && FillByte(format.fill, &byte))
        out.append(pad, byte);
}

}  // namespace

void AppendPadded(ShortText& out, const FormatSpec& format, const char* text, size_t n, const char* prefix,
                  size_t prefix_length) {
    // Width is a minimum, so longer text is not cut. This test also keeps the unsigned subtraction
    // below from wrapping.
    if (n + prefix_length >= format.width) {
        out.append(prefix != nullptr ? prefix : "", prefix_length);
        out.append(text, n);
        return;
    }
    const size_t pad = format.width - n - prefix_length;
    // Positive alignment pads before the prefix, zero between prefix and text, negative after the
    // text. Width 10 with "0x", "1f", fill '0' and alignment 0 gives 0x0000001f.
    if (format.align > 0)
        AppendPad(out, format, pad);
    out.append(prefix != nullptr ? prefix : "", prefix_length);
    if (format.align == 0)
        AppendPad(out, format, pad);
    out.append(text, n);
    if (format.align < 0)
        AppendPad(out, format, pad);
}

void AppendInteger(ShortText& out, const FormatSpec& format, uint64_t value, int base, const char* prefix,
                   size_t prefix_length) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (base < 2 || base > 36)
        base = 10;
    // Base 2 needs up to 64 digits. They are filled in from the end, and the do loop makes sure
    // that zero yields one digit.
    char digits[65];
    size_t n = 0;
    do {
        digits[sizeof(digits) - 1 - n++] = kDigits[value % static_cast<uint64_t>(base)];
        value /= static_cast<uint64_t>(base);
    } while (value != 0);
    // A prefix from the caller, such as a minus sign, takes precedence over the base prefix.
    if (prefix == nullptr && format.alternate) {
        if (base == 16) {
            prefix = "0x";
            prefix_length = 2;
        } else if (base == 8) {
            prefix = "0";
            prefix_length = 1;
        }
    }
    AppendPadded(out, format, digits + sizeof(digits) - n, n, prefix, prefix_length);
}

void AppendCString(ShortText& out, const FormatSpec& format, const char* text) {
    if (text == nullptr)
        return;
    size_t n = std::strlen(text);
    // A negative precision means no limit. The text must be terminated in either case, as its full
    // length is measured first.
    if (format.precision >= 0 && n > static_cast<size_t>(format.precision))
        n = static_cast<size_t>(format.precision);
    AppendPadded(out, format, text, n, nullptr, 0);
}

void AppendHex(ShortText& out, uint64_t value, uint32_t digits) {
    FormatSpec format;
    // The width includes the two characters of "0x"; a value with more digits is written in full.
    format.width = digits + 2;
    format.align = 0;
    format.fill = L'0';
    AppendInteger(out, format, value, 16, "0x", 2);
}

void AppendUtf16Value(ShortText& out, const FormatSpec& format, const u16string_t& text) {
    ShortText bytes;
    for (char16_t unit : text) {
        if (unit == 0) {
            bytes.push_back('\0');
        } else {
            char converted[MB_LEN_MAX];
            std::mbstate_t state{};
            // Conversion ends at the first unit that does not become exactly one byte, and the
            // rest is dropped: "aéb" gives "a" in a UTF-8 locale.
            if (std::wcrtomb(converted, static_cast<wchar_t>(unit), &state) != 1)
                break;
            bytes.push_back(converted[0]);
        }
    }
    // The width counts units; each converted unit is one byte.
    AppendPadded(out, format, bytes.data(), bytes.size(), nullptr, 0);
}

OXA_ENGINE_RT_END
}  // namespace oxa
