/*
 * Decodes base64, quoted-printable, the Q encoding and uuencoded bodies, and encodes base64. The
 * base64 decoder can carry a partial group between calls in Base64State, while the two quoted
 * forms share QpDecode and report through *stop how far they read. The uuencode decoder needs the
 * whole body at once, since it looks for the end marker before it decodes.
 */
#include "mime_decoders.h"

#include <cstring>

#include "mime_char_class.h"

// Bytes that are not symbols, line ends among them, are skipped. With a state, bits left over from
// one piece join the first symbols of the next; the state must start zeroed. A null state suits
// text given in one piece.
size_t Base64DecodeStream(char* output, size_t capacity, const char* source, size_t length,
                          Base64State* state, size_t* stop) {
    uint32_t bits = state ? state->bits : 0;
    int32_t count = state ? state->count : 0;
    size_t written = 0;
    size_t i = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(source);
    const uint8_t* table = MimeCharClass.base64;
    for (; i < length; ++i) {
        // Whole groups of four symbols, the bulk of any base64 text, go three bytes at a time.
        while (count == 0 && i + 4 <= length && written + 3 <= capacity) {
            const uint32_t a = table[src[i]], b = table[src[i + 1]], c = table[src[i + 2]], d = table[src[i + 3]];
            // One non-symbol among the four lifts the OR above 63 and leaves the group to the slow
            // path. Otherwise "TWFu" gives 19, 22, 5, 46, packed into 0x4D616E, "Man".
            if ((a | b | c | d) > 63) break;
            const uint32_t v = a << 18 | b << 12 | c << 6 | d;
            output[written] = static_cast<char>(v >> 16);
            output[written + 1] = static_cast<char>(v >> 8);
            output[written + 2] = static_cast<char>(v);
            written += 3;
            i += 4;
        }
        if (i >= length) break;
        const unsigned char c = src[i];
        if (c == '=') {
            // Padding: whatever whole bytes the symbols gave are out already; the rest is dropped.
            bits = 0;
            count = 0;
            // Input after the padding counts as consumed, so *stop is the full length.
            i = length;
            break;
        }
        if (c >= 0x80) continue;
        const uint8_t v = MimeCharClass.base64[c];
        if (v > 63) continue;
        // Stops before taking a symbol whose byte would not fit, so *stop points at it and the
        // state still matches what was read.
        if (count + 6 >= 8 && written >= capacity) break;
        bits = (bits << 6) | v;
        count += 6;
        if (count >= 8) {
            count -= 8;
            output[written++] = static_cast<char>(bits >> count);
            // Keeps the bits not yet written, at most six, for the next symbol.
            bits &= (1u << count) - 1;
        }
    }
    if (state) {
        state->bits = bits;
        state->count = count;
    }
    if (stop) *stop = i;
    return written;
}

namespace {
// With q set, an underscore becomes a space. "=3D" gives "=", an "=" before a line end vanishes
// with it, and an "=" that starts no valid escape is copied as it stands.
size_t QpDecode(char* output, size_t capacity, const char* source, size_t length, size_t* stop, bool q) {
    size_t written = 0, i = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(source);
    while (i < length && written < capacity) {
        if (!q) {
            // Plain runs are copied whole.
            const size_t room = capacity - written < length - i ? capacity - written : length - i;
            const void* eq = std::memchr(src + i, '=', room);
            const size_t run = eq ? static_cast<const unsigned char*>(eq) - (src + i) : room;
            if (run) {
                // memmove, because in place the output overlaps the source once an escape has
                // shortened it.
                std::memmove(output + written, src + i, run);
                written += run;
                i += run;
                continue;
            }
        }
        const unsigned char c = src[i];
        if (c != '=') {
            output[written++] = q && c == '_' ? ' ' : static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t rest = length - i - 1;
        // An escape cut off by the end of input is left unread, with *stop at its "=", so it can
        // be given again with the bytes that follow.
        if (rest == 0) break;
        const unsigned char a = src[i + 1];
        if (a == '\n') {
            i += 2;
            continue;
        }
        if (a == '\r') {
            if (rest == 1) break;
            if (src[i + 2] == '\n') {
                i += 3;
                continue;
            }
        } else if (MimeHexValue(a) >= 0) {
            if (rest == 1) break;
            const int b = MimeHexValue(src[i + 2]);
            if (b >= 0) {
                output[written++] = static_cast<char>(MimeHexValue(a) << 4 | b);
                i += 3;
                continue;
            }
        }
        output[written++] = '=';
        ++i;
    }
    if (stop) *stop = i;
    return written;
}

// Length of the line terminator at p (CR LF, LF or CR), 0 when none.
size_t TerminatorAt(const char* p, const char* end) {
    if (p >= end) return 0;
    if (*p == '\n') return 1;
    if (*p == '\r') return p + 1 < end && p[1] == '\n' ? 2 : 1;
    return 0;
}

// The end of a uuencoded body: a line holding one grave accent, then a line beginning "end".
const char* FindUuEnd(const char* p, const char* end) {
    for (const char* q = p; q < end; ++q) {
        q = static_cast<const char*>(std::memchr(q, '`', end - q));
        if (!q) return nullptr;
        // A grave accent is also a data character for zero, so it counts only at the start of a
        // line.
        const bool line_start = q == p || q[-1] == '\n' || q[-1] == '\r';
        if (!line_start) continue;
        const char* r = q + 1;
        if (r < end && *r == '\n') ++r;
        else if (r + 1 < end && r[0] == '\r' && r[1] == '\n') r += 2;
        else continue;
        if (end - r >= 3 && std::memcmp(r, "end", 3) == 0) return r + 3 + TerminatorAt(r + 3, end);
    }
    return nullptr;
}
}  // namespace

size_t QuotedPrintableDecode(char* output, size_t capacity, const char* source, size_t length, size_t* stop) {
    return QpDecode(output, capacity, source, length, stop, false);
}

size_t QEncodingDecode(char* output, size_t capacity, const char* source, size_t length, size_t* stop) {
    return QpDecode(output, capacity, source, length, stop, true);
}

// *end is set as soon as the end marker is found, so it may be non-null even when the data proves
// malformed and the result is 0.
size_t DecodeUuencodedBody(char* output, size_t capacity, const char* source, size_t length, const char** end_out,
                           char* name, size_t name_capacity) {
    if (end_out) *end_out = nullptr;
    if (length <= 16 || std::memcmp(source, "begin ", 6) != 0) return 0;
    const char* const end = source + length;
    const char* p = source + 6;
    if (*p == ' ') ++p;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '7' && digits < 5) ++p, ++digits;
    if ((digits != 3 && digits != 4) || p >= end || *p != ' ') return 0;
    const char* name_start = ++p;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    const size_t name_length = p - name_start;
    // Keeps the name and its NUL within name_copy.
    if (name_length > 254) return 0;
    const size_t header_end = TerminatorAt(p, end);
    if (!header_end) return 0;
    p += header_end;
    const char* body_end = FindUuEnd(p, end);
    if (!body_end) return 0;
    if (end_out) *end_out = body_end;
    // The name is copied last: decoding in place may overwrite the source.
    char name_copy[256];
    std::memcpy(name_copy, name_start, name_length);
    name_copy[name_length] = 0;

    size_t written = 0;
    while (p < body_end && *p != '`') {
        // The first character of a line gives its byte count plus 32: "M" is 77, so 45 bytes in 15
        // groups of four.
        const int count = static_cast<unsigned char>(*p) - 32;
        if (count < 1 || count > 45) return 0;
        ++p;
        for (int left = count; left > 0; left -= 3) {
            if (end - p < 4 || written + 4 > capacity) return 0;
            uint32_t group = 0;
            for (int k = 0; k < 4; ++k) {
                const unsigned char c = static_cast<unsigned char>(p[k]);
                if (c != '`' && (c < 0x20 || c > 0x5F)) return 0;
                // Both the grave accent and the space stand for zero.
                group = group << 6 | (c == '`' ? 0 : c - 32);
            }
            p += 4;
            const char bytes[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8),
                                   static_cast<char>(group)};
            // The last group of a line may be partly filler: a count of 4 takes three bytes, then
            // one.
            const int take = left < 3 ? left : 3;
            std::memcpy(output + written, bytes, take);
            written += take;
        }
        const size_t term = TerminatorAt(p, end);
        if (!term) return 0;
        p += term;
    }
    // A name that does not fit with its NUL is not copied, and the buffer is left untouched.
    if (name && name_length < name_capacity) std::memcpy(name, name_copy, name_length + 1);
    return written;
}

// Writes no NUL; the output must hold Base64EncodedLength(length) bytes. One left-over byte gives
// two symbols and two "=", so "M" becomes "TQ==".
size_t Base64Encode(const void* bytes, size_t length, char* output) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = static_cast<const unsigned char*>(bytes);
    size_t o = 0, i = 0;
    for (; i + 2 < length; i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        output[o++] = kAlphabet[v >> 18];
        output[o++] = kAlphabet[(v >> 12) & 63];
        output[o++] = kAlphabet[(v >> 6) & 63];
        output[o++] = kAlphabet[v & 63];
    }
    if (i < length) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (i + 1 < length) v |= uint32_t(in[i + 1]) << 8;
        output[o++] = kAlphabet[v >> 18];
        output[o++] = kAlphabet[(v >> 12) & 63];
        output[o++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        output[o++] = '=';
    }
    return o;
}
