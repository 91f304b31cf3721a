/*
 * Builds the byte class and base64 tables at compile time, so they are ready before any dynamic
 * initializer runs. One pass gives each byte its class bits, then the base64 values are filled in.
 */
#include "mime_char_class.h"

#include <cstring>

namespace {
constexpr const char* kRfc822Specials = "()<>@,;:\\\".[]";
constexpr const char* kTspecials = "()<>@,;:\\\"[]/?=";
constexpr const char* kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr bool In(const char* set, int c) {
    for (; *set; ++set) {
        if (static_cast<unsigned char>(*set) == c) return true;
    }
    return false;
}

constexpr MimeCharClassTable Build() {
    MimeCharClassTable t{};
    for (int c = 0; c < 256; ++c) {
        int32_t v = 0;
        // NUL and bytes from 0x80 up have no class, so class tests never match them.
        if (c == 0 || c >= 0x80) {
            t.cls[c] = 0;
            continue;
        }
        if (In(kRfc822Specials, c)) v |= MIME_CC_SPECIAL;
        if (c == ' ' || c == '\t') v |= MIME_CC_BLANK;
        if (c == '\r' || c == '\n') v |= MIME_CC_LINE_END;
        if (c < 0x20 || c == 0x7F) v |= MIME_CC_CONTROL;
        if (In(kTspecials, c)) v |= MIME_CC_TSPECIAL;
        if (c >= '0' && c <= '9') v |= MIME_CC_DIGIT;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) v |= MIME_CC_HEX;
        // Reads the bits gathered in v, so it must follow the tests above.
        if ((v & (MIME_CC_CONTROL | MIME_CC_BLANK | MIME_CC_LINE_END)) || c == '{' || c == '}' ||
            ((v & MIME_CC_TSPECIAL) && c != '"'))
            v |= MIME_CC_BREAK;
        t.cls[c] = v;
    }
    // 127 has a bit above the six of a symbol, which lets a decoder OR several values and test
    // once for a non-symbol.
    for (int c = 0; c < 256; ++c) t.base64[c] = 127;
    for (int i = 0; i < 64; ++i) t.base64[static_cast<unsigned char>(kBase64[i])] = static_cast<uint8_t>(i);
    return t;
}
}  // namespace

constinit const MimeCharClassTable MimeCharClass = Build();
