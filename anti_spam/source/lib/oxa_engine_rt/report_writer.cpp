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
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    if (std::wcrtomb(bytes, fill, &state) != 1) return false;
    *byte = bytes[0];
    return true;
}

void AppendPad(ShortText& out, const FormatSpec& spec, size_t pad) {
    char byte;
    if (pad > 0 && FillByte(spec.fill, &byte)) out.append(pad, byte);
}

}  // namespace

void AppendPadded(ShortText& out, const FormatSpec& spec, const char* text, size_t n, const char* prefix,
                  size_t prefix_length) {
    if (n + prefix_length >= spec.width) {
        out.append(prefix != nullptr ? prefix : "", prefix_length);
        out.append(text, n);
        return;
    }
    const size_t pad = spec.width - n - prefix_length;
    if (spec.align > 0) AppendPad(out, spec, pad);
    out.append(prefix != nullptr ? prefix : "", prefix_length);
    if (spec.align == 0) AppendPad(out, spec, pad);
    out.append(text, n);
    if (spec.align < 0) AppendPad(out, spec, pad);
}

void AppendInteger(ShortText& out, const FormatSpec& spec, uint64_t value, int base, const char* prefix,
                   size_t prefix_length) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (base < 2 || base > 36) base = 10;
    char digits[65];
    size_t n = 0;
    do {
        digits[sizeof(digits) - 1 - n++] = kDigits[value % static_cast<uint64_t>(base)];
        value /= static_cast<uint64_t>(base);
    } while (value != 0);
    if (prefix == nullptr && spec.alternate) {
        if (base == 16) {
            prefix = "0x";
            prefix_length = 2;
        } else if (base == 8) {
            prefix = "0";
            prefix_length = 1;
        }
    }
    AppendPadded(out, spec, digits + sizeof(digits) - n, n, prefix, prefix_length);
}

void AppendCString(ShortText& out, const FormatSpec& spec, const char* text) {
    if (text == nullptr) return;
    size_t n = std::strlen(text);
    if (spec.precision >= 0 && n > static_cast<size_t>(spec.precision)) n = static_cast<size_t>(spec.precision);
    AppendPadded(out, spec, text, n, nullptr, 0);
}

void AppendHex(ShortText& out, uint64_t value, uint32_t digits) {
    FormatSpec spec;
    spec.width = digits + 2;
    spec.align = 0;
    spec.fill = L'0';
    AppendInteger(out, spec, value, 16, "0x", 2);
}

void AppendUtf16Value(ShortText& out, const FormatSpec& spec, const u16string_t& text) {
    ShortText bytes;
    for (char16_t unit : text) {
        if (unit == 0) {
            bytes.push_back('\0');
        } else {
            char converted[MB_LEN_MAX];
            std::mbstate_t state{};
            if (std::wcrtomb(converted, static_cast<wchar_t>(unit), &state) != 1) break;
            bytes.push_back(converted[0]);
        }
    }
    // The width counts units; each converted unit is one byte.
    AppendPadded(out, spec, bytes.data(), bytes.size(), nullptr, 0);
}

OXA_ENGINE_RT_END
}  // namespace oxa
