#pragma once
#include <cstddef>
#include <cstdint>

// Byte classes read by the header tokenizer, the Received parser and the base64 decoder.
enum MimeCharClassBits : int32_t {
    MIME_CC_SPECIAL = 0x01,   // RFC 822 special
    MIME_CC_BLANK = 0x02,     // SP, HT
    MIME_CC_LINE_END = 0x04,  // CR, LF
    MIME_CC_CONTROL = 0x08,   // 0x01-0x1F, 0x7F
    MIME_CC_TSPECIAL = 0x10,  // MIME tspecial
    MIME_CC_DIGIT = 0x20,
    MIME_CC_HEX = 0x40,
    MIME_CC_BREAK = 0x80,     // controls, blanks, line ends, braces, tspecials but '"'
};

struct MimeCharClassTable {
    int32_t cls[256];
    uint8_t base64[256];  // 0..63 for symbols, 127 for everything else
};

extern const MimeCharClassTable MimeCharClass;

inline int32_t MimeClassOf(unsigned char c) { return MimeCharClass.cls[c]; }
inline bool MimeIsSpace(unsigned char c) { return (MimeCharClass.cls[c] & (MIME_CC_BLANK | MIME_CC_LINE_END)) != 0; }
inline int MimeHexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// ASCII case folding only, whatever the process locale says.
inline unsigned char MimeAsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
inline bool MimeEqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (MimeAsciiLower(static_cast<unsigned char>(*a)) != MimeAsciiLower(static_cast<unsigned char>(*b))) return false;
        if (!*a) return true;
    }
}
inline bool MimeEqualNoCaseN(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (MimeAsciiLower(static_cast<unsigned char>(a[i])) != MimeAsciiLower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}
