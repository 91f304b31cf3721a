// Character classes and case mapping of UTF-8 text, one character or a whole string.

#include <string.h>

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utf16.h>

#include "transcode_object.h"

namespace {

// Sequence length announced by a lead byte alone. Continuation bytes (0x80 to 0xBF) and 0xFE or
// 0xFF count as 1, so a loop that advances by this value moves on even through broken text. It can
// return 5 or 6, which callers with small buffers have to allow for.
int lead_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    if (lead < 0xFE) return 6;
    return 1;
}

// The first character as a 16-bit value (a supplementary one cut to its low bits), 0xFFFF when
// ill-formed. The text is read no further than its terminator.
uint32_t decode_char(const char* text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    const uint8_t lead = s[0];
    if (lead < 0x80) return lead;
    const int length = lead_length(lead);
    // Leads 0xC0 and 0xC1 could only start overlong forms, hence the 0xC2 limit. For D0 96 the
    // result is 0x10 << 6 | 0x16 = 0x416.
    if (length == 2 && (s[1] & 0xC0) == 0x80 && lead >= 0xC2) return ((lead & 0x1F) << 6) | (s[1] & 0x3F);
    // The checks run left to right, and a terminator fails the continuation test, so s[2] is not
    // read when s[1] ends the text.
    if (length == 3 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
        const uint32_t c = ((lead & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        // Values under 0x800 are overlong here, and 0xD800 to 0xDFFF are surrogates, which UTF-8
        // does not allow.
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) return c;
        return 0xFFFF;
    }
    // Counts the bytes present before the terminator, so that U8_NEXT gets a limit that keeps it
    // inside the text. Stray continuation bytes and leads of 4 or more bytes come this way, as do
    // short sequences that failed the tests above.
    int32_t available = 1;
    while (available < length && s[available] != 0) ++available;
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, available, c);
    if (c < 0) return 0xFFFF;
    // F0 9F 98 80 decodes to U+1F600 and is returned as 0xF600.
    return static_cast<uint32_t>(c) & 0xFFFF;
}

// Ill-formed text arrives as 0xFFFF, a noncharacter that ICU classes as unassigned, so it fails
// the letter, digit and punctuation tests without a separate check. An empty string decodes to 0
// and is classed as a control character.
int8_t category(const char* text) { return u_charType(static_cast<UChar32>(decode_char(text))); }

// ICU has 30 general categories, numbered from 0, so each one gets its own bit in 32.
constexpr uint32_t mask(int8_t c) { return 1u << c; }
constexpr uint32_t kLetters = mask(U_UPPERCASE_LETTER) | mask(U_LOWERCASE_LETTER) | mask(U_TITLECASE_LETTER) |
                              mask(U_MODIFIER_LETTER) | mask(U_OTHER_LETTER);
constexpr uint32_t kPunctOrSymbol = mask(U_CONNECTOR_PUNCTUATION) | mask(U_DASH_PUNCTUATION) |
                                    mask(U_START_PUNCTUATION) | mask(U_END_PUNCTUATION) |
                                    mask(U_INITIAL_PUNCTUATION) | mask(U_FINAL_PUNCTUATION) |
                                    mask(U_OTHER_PUNCTUATION) | mask(U_MATH_SYMBOL) | mask(U_CURRENCY_SYMBOL) |
                                    mask(U_MODIFIER_SYMBOL) | mask(U_OTHER_SYMBOL);
constexpr uint32_t kSeparators = mask(U_SPACE_SEPARATOR) | mask(U_LINE_SEPARATOR) | mask(U_PARAGRAPH_SEPARATOR);

bool in(const char* text, uint32_t set) { return (mask(category(text)) & set) != 0; }

// Writes the character and a terminator, so the buffer needs room for 4 bytes: values are cut to
// 16 bits and take at most 3. 0x20AC gives E2 82 AC and returns 3. A surrogate returns 0 and
// leaves the buffer untouched.
int encode(char* buffer, uint32_t value) {
    UChar32 c = static_cast<UChar32>(value & 0xFFFF);
    if (U_IS_SURROGATE(c)) return 0;
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, 4, c, error);
    if (error) return 0;
    buffer[length] = '\0';
    return length;
}

// Changes the character in place and returns 1 only if the text changed; 0 covers ill-formed input
// as well as a character without a mapping.
int map_char(char* text, bool upper) {
    const int length = lead_length(static_cast<uint8_t>(text[0]));
    if (length > 4) return 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    int32_t i = 0;
    UChar32 c;
    int32_t available = 1;
    while (available < length && s[available] != 0) ++available;
    // A terminator inside the sequence means a truncated character. Once this check passes,
    // U8_NEXT may read the full length.
    if (available < length) return 0;
    U8_NEXT(s, i, length, c);
    if (c < 0 || i != length || c > 0xFFFF) return 0;
    const UChar32 mapped = upper ? u_toupper(c) : u_tolower(c);
    if (mapped == c || mapped > 0xFFFF) return 0;
    uint8_t encoded[4];
    int32_t encoded_length = 0;
    UBool error = false;
    U8_APPEND(encoded, encoded_length, 4, mapped, error);
    // The replacement must fill exactly the same bytes, since what follows in the string is not
    // moved. U+0130 takes 2 bytes but lower-cases to the one-byte 'i', so it is left as it is.
    if (error || encoded_length != length) return 0;
    for (int k = 0; k < length; ++k) text[k] = static_cast<char>(encoded[k]);
    return 1;
}

// Returns the length the whole result needs, even when the buffer is too small or null, so a call
// with a null buffer measures. No terminator is written. A null replacement copies ill-formed
// bytes through unchanged; an empty one drops them.
size_t map_case(const char* source, size_t length, char* buffer, size_t capacity, const char* replacement,
                bool upper) {
    if (source == nullptr || length == 0) return 0;
    if (buffer == nullptr) capacity = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(source);
    size_t replacement_length = replacement != nullptr ? strlen(replacement) : 0;
    size_t offset = 0;
    bool writing = true;
    // After the first piece that does not fit, nothing more is written, though the length goes on
    // counting. The output is thus an unbroken prefix that never ends inside a character: two
    // 2-byte letters with a capacity of 3 write 2 bytes and return 4.
    auto put = [&](const void* bytes, size_t n) {
        if (writing && offset + n <= capacity) {
            memcpy(buffer + offset, bytes, n);
        } else {
            writing = false;
        }
        offset += n;
    };
    size_t i = 0;
    while (i < length) {
        const size_t start = i;
        UChar32 c;
        const uint8_t lead = s[i];
        // This and the next two branches decode common forms directly. Leads 0xE1 to 0xEC are
        // chosen because any two continuation bytes after them are valid; 0xE0 can be overlong and
        // 0xED can be a surrogate, so those go to U8_NEXT.
        if (lead < 0x80) {
            c = lead;
            ++i;
        } else if (lead >= 0xC2 && lead <= 0xDF && i + 1 < length && (s[i + 1] & 0xC0) == 0x80) {
            c = ((lead & 0x1F) << 6) | (s[i + 1] & 0x3F);
            i += 2;
        } else if (lead >= 0xE1 && lead <= 0xEC && i + 2 < length && (s[i + 1] & 0xC0) == 0x80 &&
                   (s[i + 2] & 0xC0) == 0x80) {
            c = ((lead & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            i += 3;
        } else {
            // Lengths beyond 2^31 are read in slices: a character never spans more than 4 bytes.
            int32_t index = 0;
            const int32_t window = static_cast<int32_t>(std::min<size_t>(length - i, 8));
            U8_NEXT(s + i, index, window, c);
            // U8_NEXT consumes at least one byte, also on an error, which keeps the loop moving.
            i += static_cast<size_t>(index);
        }
        // One replacement stands for the whole ill-formed stretch that was consumed: E2 82
        // followed by 'A' yields one replacement and then the letter.
        if (c < 0) {
            if (replacement != nullptr) {
                put(replacement, replacement_length);
            } else {
                put(s + start, i - start);
            }
            continue;
        }
        const UChar32 mapped = upper ? u_toupper(c) : u_tolower(c);
        uint8_t encoded[4];
        int32_t n = 0;
        UBool unencodable = false;
        U8_APPEND(encoded, n, 4, mapped, unencodable);
        if (unencodable) {
            put(s + start, i - start);
        } else {
            put(encoded, static_cast<size_t>(n));
        }
    }
    return offset;
}

}  // namespace

int TranscodeInterface::Utf8EncodeChar(char* buffer, int value) { return encode(buffer, static_cast<uint32_t>(value)); }
int TranscodeInterface::Utf8DecodeChar(const char* text) { return static_cast<int>(decode_char(text)); }
int TranscodeInterface::Utf8CharLength(const char* text) { return lead_length(static_cast<uint8_t>(text[0])); }
// Titlecase letters have a category of their own, so they are neither upper nor lower here.
int TranscodeInterface::Utf8IsUpper(const char* text) { return category(text) == U_UPPERCASE_LETTER; }
int TranscodeInterface::Utf8IsLower(const char* text) { return category(text) == U_LOWERCASE_LETTER; }
int TranscodeInterface::Utf8IsDigit(const char* text) { return category(text) == U_DECIMAL_DIGIT_NUMBER; }
int TranscodeInterface::Utf8IsPunctOrSymbol(const char* text) { return in(text, kPunctOrSymbol); }
// Wider than the control category: format characters such as the soft hyphen U+00AD and the line
// and paragraph separators count too.
int TranscodeInterface::Utf8IsControl(const char* text) {
    return in(text, mask(U_CONTROL_CHAR) | mask(U_FORMAT_CHAR) | mask(U_LINE_SEPARATOR) |
                        mask(U_PARAGRAPH_SEPARATOR));
}
// Accepts ASCII and fullwidth A to F in both cases, and decimal digits of any script, so a true
// result does not mean that the character is ASCII.
int TranscodeInterface::Utf8IsHexDigit(const char* text) {
    const uint32_t c = decode_char(text);
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) return 1;
    if ((c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46)) return 1;
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}
int TranscodeInterface::Utf8IsAlpha(const char* text) { return in(text, kLetters); }
int TranscodeInterface::Utf8IsAlnum(const char* text) { return in(text, kLetters | mask(U_DECIMAL_DIGIT_NUMBER)); }
int TranscodeInterface::Utf8IsGraph(const char* text) {
    return !in(text, mask(U_CONTROL_CHAR) | mask(U_FORMAT_CHAR) | mask(U_SURROGATE) | mask(U_UNASSIGNED) |
                         kSeparators);
}
// Differs from Utf8IsGraph in two ways: spaces and separators are printable but not graphic, and
// private-use characters are graphic but not printable.
int TranscodeInterface::Utf8IsPrint(const char* text) {
    return !in(text, mask(U_CONTROL_CHAR) | mask(U_FORMAT_CHAR) | mask(U_PRIVATE_USE_CHAR) | mask(U_SURROGATE) |
                         mask(U_UNASSIGNED));
}
int TranscodeInterface::Utf8IsSpace(const char* text) {
    const uint32_t c = decode_char(text);
    // These characters are in the control category, so the separator mask below would miss tab,
    // newline and U+0085.
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85) return 1;
    return (mask(u_charType(static_cast<UChar32>(c))) & kSeparators) != 0;
}
int TranscodeInterface::Utf8CharToLower(char* text) { return map_char(text, false); }
int TranscodeInterface::Utf8CharToUpper(char* text) { return map_char(text, true); }
int TranscodeInterface::Utf8IsCyrillic(const char* text) {
    const uint32_t c = decode_char(text);
    return c >= 0x400 && c <= 0x523;
}

// Steps by lead bytes without checking the continuation bytes. A last character that runs past the
// end is not counted: D0 96 D0 gives 1.
size_t TranscodeInterface::Utf8CountChars(const uint8_t* data, size_t length) {
    size_t count = 0;
    size_t i = 0;
    while (i < length) {
        i += static_cast<size_t>(lead_length(data[i]));
        if (i <= length) ++count;
    }
    return count;
}

// Returns null if the data runs out before the requested count. Skipping exactly the characters
// present gives data + length: for two 2-byte letters, count 2 returns data + 4 and count 3
// returns null.
const uint8_t* TranscodeInterface::Utf8SkipChars(const uint8_t* data, size_t length, size_t count) {
    size_t i = 0;
    for (size_t n = 0; n < count; ++n) {
        if (i >= length) return nullptr;
        i += static_cast<size_t>(lead_length(data[i]));
    }
    return data + i;
}

int TranscodeInterface::Utf8IsNonLatinLetter(const char* text) {
    // Has to come before the range test: ill-formed text decodes to 0xFFFF, which would pass the
    // test for values above 0x530.
    if (!Utf8IsAlpha(text)) return 0;
    const uint32_t c = decode_char(text);
    return (c >= 0x370 && c <= 0x523) || c > 0x530;
}

int TranscodeInterface::Utf8HasNonLatinLetter(const char* data, size_t length) {
    if (data == nullptr || length == 0) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    // Room for the longest announced length, 6, and a terminator. The copy is needed because
    // decode_char relies on a terminator, which data with an explicit length need not have.
    char character[8];
    size_t i = 0;
    while (i < length) {
        const size_t n = static_cast<size_t>(lead_length(s[i]));
        if (i + n > length) break;
        memcpy(character, s + i, n);
        character[n] = '\0';
        if (Utf8IsNonLatinLetter(character)) return 1;
        i += n;
    }
    return 0;
}

// Unlike Utf8CharToLower, the result may differ in length from the source, so the size has to be
// taken from the return value.
size_t TranscodeInterface::Utf8ToLower(const char* source, size_t length, char* buffer, size_t capacity,
                                        const char* replacement) {
    return map_case(source, length, buffer, capacity, replacement, false);
}

size_t TranscodeInterface::Utf8ToUpper(const char* source, size_t length, char* buffer, size_t capacity,
                                        const char* replacement) {
    return map_case(source, length, buffer, capacity, replacement, true);
}
