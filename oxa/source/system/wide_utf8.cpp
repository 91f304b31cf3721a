/*
 * Converts between 32-bit code values and UTF-8, including the old five- and six-byte forms for
 * values up to 0x7FFFFFFF. With a null target both directions only measure. A result of 0 covers
 * empty input, rejected input and a target that is too small; the Lenient flag makes invalid input
 * be skipped instead, but does not excuse a small target.
 */
#include "oxa/system/wide_utf8.h"

namespace oxa {
namespace {

bool IsSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

size_t EncodedLength(uint32_t cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    if (cp < 0x200000) return 4;
    if (cp < 0x4000000) return 5;
    return 6;
}

// Fills the continuation bytes from the end, six bits each, and puts what remains under the lead
// marker. For 0x20AC and n = 3 that is 0xAC, 0x82, then 0xE0 | 2 = 0xE2.
void WriteEncoded(uint32_t cp, size_t n, char* out) {
    static constexpr unsigned char kLead[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (size_t i = n - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(kLead[n] | cp);
}

size_t Encode(const uint32_t* source, size_t count, char* target, size_t size, uint32_t flags,
              bool flagged) {
    if (source == nullptr || count == 0 || (target != nullptr && size == 0)) return 0;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t cp = source[i];
        if (IsSurrogate(cp) || cp >= 0x80000000u) {
            if (flagged && (flags & Lenient)) continue;
            return 0;
        }
        if (flagged && (flags & SkipBom) && cp == 0xFEFF) continue;
        const size_t n = EncodedLength(cp);
        if (target != nullptr) {
            // total never exceeds size, so the subtraction cannot wrap.
            if (n > size - total) return 0;
            WriteEncoded(cp, n, target + total);
        }
        total += n;
    }
    return total;
}

// Length of the sequence a lead byte starts, 0 for a byte that cannot lead.
size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC0) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    if (lead < 0xFE) return 6;
    return 0;
}

}  // namespace

size_t EncodeWideToUtf8(const uint32_t* source, size_t count, char* target, size_t size) {
    return Encode(source, count, target, size, 0, false);
}

size_t EncodeWideToUtf8Flags(const uint32_t* source, size_t count, char* target, size_t size,
                             uint32_t flags) {
    return Encode(source, count, target, size, flags, true);
}

size_t DecodeUtf8ToWideFlags(const char* source, size_t length, uint32_t* target,
                             size_t capacity, uint32_t flags) {
    if (source == nullptr || length == 0 || (target != nullptr && capacity == 0)) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(source);
    const bool lenient = (flags & Lenient) != 0;
    size_t count = 0;
    size_t pos = 0;
    while (pos < length) {
        const unsigned char lead = bytes[pos];
        if (!lenient && (lead == 0xC0 || lead == 0xC1 || lead == 0xF5 || lead == 0xFF)) return 0;
        size_t n = SequenceLength(lead);
        // A sequence cut off by the end of the input counts as invalid, which also keeps the loop
        // below inside the buffer.
        if (n > length - pos) n = 0;
        for (size_t i = 1; i < n; ++i) {
            if ((bytes[pos + i] & 0xC0) != 0x80) {
                n = 0;
                break;
            }
        }
        if (n == 0) {
            if (!lenient) return 0;
            // Gives up one byte and tries again at the next, so in 0xE2 0x41 the first byte is
            // dropped and the letter A survives.
            ++pos;
            continue;
        }
        if (target != nullptr) {
            if (count == capacity) return 0;
            // The mask keeps the payload bits of the lead byte: for n = 3, 0x7F >> 3 is 0x0F, so
            // 0xE2 contributes 2.
            uint32_t cp = n == 1 ? lead : lead & (0x7Fu >> n);
            for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (bytes[pos + i] & 0x3Fu);
            pos += n;
            if (IsSurrogate(cp)) {
                if (!lenient) return 0;
                continue;
            }
            if ((flags & SkipBom) && cp == 0xFEFF) continue;
            target[count++] = cp;
        } else {
            // Measuring does not decode the value, so the total is an upper bound: a surrogate or
            // a skippable 0xFEFF is counted here although it would not be written.
            pos += n;
            ++count;
        }
    }
    return count;
}

}  // namespace oxa
