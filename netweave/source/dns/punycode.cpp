/*
 * Converts between code points and Punycode. The encoder copies the ASCII code points first, then
 * takes the others in rising order and writes, for each, the distance to its insertion as a
 * variable-length number. The decoder reads those numbers and inserts the code points in the same
 * order. Both adapt the bias with the same function after every insertion and have to stay in
 * step, so a change to the threshold or the adaptation on one side breaks the other. On an error
 * *output_length keeps the capacity, though the output may be partly written.
 */
#include "punycode.h"

#include <cstring>
#include <limits>

namespace netweave {

namespace {

constexpr punycode_uint kBase = 36;
constexpr punycode_uint kTmin = 1;
constexpr punycode_uint kTmax = 26;
constexpr punycode_uint kSkew = 38;
constexpr punycode_uint kDamp = 700;
constexpr punycode_uint kInitialBias = 72;
constexpr punycode_uint kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr punycode_uint kMaxInt = std::numeric_limits<punycode_uint>::max();

bool IsBasic(punycode_uint cp) { return cp < 0x80; }

// The digit value of a character, or kBase for a character that is no digit.
punycode_uint DecodeDigit(punycode_uint cp) {
    // One comparison tests both ends of the range, because the unsigned difference wraps to a huge
    // value for characters below it. Letters of either case give 0 to 25 and '0' to '9' give 26 to
    // 35.
    if (cp - '0' < 10) return cp - '0' + 26;
    if (cp - 'A' < 26) return cp - 'A';
    if (cp - 'a' < 26) return cp - 'a';
    return kBase;
}

char EncodeDigit(punycode_uint d, bool upper) {
    if (d < 26) return static_cast<char>((upper ? 'A' : 'a') + d);
    return static_cast<char>('0' + (d - 26));
}

// A basic letter in the case its flag asks for; other basic code points unchanged.
char EncodeBasic(punycode_uint cp, bool upper) {
    if (cp - 'a' < 26 && upper) return static_cast<char>(cp - 'a' + 'A');
    if (cp - 'A' < 26 && !upper) return static_cast<char>(cp - 'A' + 'a');
    return static_cast<char>(cp);
}

bool IsUpperLetter(punycode_uint cp) { return cp - 'A' < 26; }

// The limit below which a digit ends its number, k - bias held between 1 and 26. With bias 72,
// positions 36 and 72 give 1 and position 108 gives 26. The comparisons come first so that the
// subtraction cannot wrap.
punycode_uint Threshold(punycode_uint k, punycode_uint bias) {
    if (k <= bias) return kTmin;
    if (k >= bias + kTmax) return kTmax;
    return k - bias;
}

// Picks the next bias from the size of the last distance. For delta 2000 and 10 points, not first:
// 1000, plus 100 is 1100; that exceeds 455, so it becomes 31 with k 36, and the result is 36 +
// 1116 / 69 = 52. `points` must not be zero; both callers pass a count plus one.
punycode_uint Adapt(punycode_uint delta, punycode_uint points, bool first) {
    delta = first ? delta / kDamp : delta >> 1;
    delta += delta / points;
    punycode_uint k = 0;
    for (; delta > ((kBase - kTmin) * kTmax) / 2; k += kBase) delta /= kBase - kTmin;
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

}  // namespace

punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                const unsigned char case_flags[], punycode_uint* output_length, char output[]) {
    const punycode_uint max_out = *output_length;
    punycode_uint out = 0;
    for (punycode_uint j = 0; j < input_length; ++j) {
        if (!IsBasic(input[j])) continue;
        // Asks for two free places, one for the character and one for the delimiter that follows
        // the last of them.
        if (max_out - out < 2) return punycode_big_output;
        output[out++] = case_flags ? EncodeBasic(input[j], case_flags[j] != 0) : static_cast<char>(input[j]);
    }
    const punycode_uint basic_count = out;
    punycode_uint handled = out;
    // Without basic code points no delimiter is written, and the decoder then reads digits from
    // the start. Input of basic code points alone still ends in one: "abc" becomes "abc-".
    if (basic_count > 0) output[out++] = kDelimiter;

    punycode_uint n = kInitialN;
    punycode_uint delta = 0;
    punycode_uint bias = kInitialBias;
    while (handled < input_length) {
        // Finds the smallest code point not handled yet; those below n are already in the output.
        punycode_uint m = kMaxInt;
        for (punycode_uint j = 0; j < input_length; ++j) {
            if (input[j] >= n && input[j] < m) m = input[j];
        }
        // Tested by division, since the product on the next line could itself wrap. For "bücher",
        // n goes from 128 to 252 with 5 handled, which adds 124 * 6 = 744.
        if (m - n > (kMaxInt - delta) / (handled + 1)) return punycode_overflow;
        delta += (m - n) * (handled + 1);
        n = m;
        for (punycode_uint j = 0; j < input_length; ++j) {
            // Each smaller code point ahead of the insertion adds one position; in "bücher" the
            // 'b' makes delta 745. A wrap to zero is the overflow.
            if (input[j] < n && ++delta == 0) return punycode_overflow;
            if (input[j] != n) continue;
            punycode_uint q = delta;
            for (punycode_uint k = kBase;; k += kBase) {
                if (out >= max_out) return punycode_big_output;
                const punycode_uint t = Threshold(k, bias);
                if (q < t) break;
                // Writes the lowest digit first. 745 gives 10, then 21, then a final 0, that is
                // "kva".
                output[out++] = EncodeDigit(t + (q - t) % (kBase - t), false);
                q = (q - t) / (kBase - t);
            }
            output[out++] = EncodeDigit(q, case_flags != nullptr && case_flags[j] != 0);
            bias = Adapt(delta, handled + 1, handled == basic_count);
            delta = 0;
            ++handled;
        }
        // Moves to the start of the next round, past the last position and past the code point
        // just handled.
        ++delta;
        ++n;
    }
    *output_length = out;
    return punycode_success;
}

punycode_status punycode_decode(punycode_uint input_length, const char input[], punycode_uint* output_length,
                                punycode_uint output[], unsigned char case_flags[]) {
    const punycode_uint max_out = *output_length;
    punycode_uint basic_end = 0;
    // The last delimiter counts, as the basic part may contain '-' itself. One at index 0 leaves
    // basic_end at 0, is then read as a digit and gives punycode_bad_input.
    for (punycode_uint j = 0; j < input_length; ++j) {
        if (input[j] == kDelimiter) basic_end = j;
    }
    if (basic_end > max_out) return punycode_big_output;

    punycode_uint out = 0;
    for (punycode_uint j = 0; j < basic_end; ++j) {
        const punycode_uint cp = static_cast<unsigned char>(input[j]);
        if (case_flags) case_flags[out] = IsUpperLetter(cp);
        if (!IsBasic(cp)) return punycode_bad_input;
        output[out++] = cp;
    }

    punycode_uint n = kInitialN;
    punycode_uint i = 0;
    punycode_uint bias = kInitialBias;
    for (punycode_uint in = basic_end > 0 ? basic_end + 1 : 0; in < input_length; ++out) {
        const punycode_uint old_i = i;
        punycode_uint w = 1;
        for (punycode_uint k = kBase;; k += kBase) {
            if (in >= input_length) return punycode_bad_input;
            const punycode_uint digit = DecodeDigit(static_cast<unsigned char>(input[in++]));
            if (digit >= kBase) return punycode_bad_input;
            // Checked before the addition so that i cannot wrap; w gets the same check before it
            // grows.
            if (digit > (kMaxInt - i) / w) return punycode_overflow;
            i += digit * w;
            const punycode_uint t = Threshold(k, bias);
            if (digit < t) break;
            if (w > kMaxInt / (kBase - t)) return punycode_overflow;
            w *= kBase - t;
        }
        // old_i is zero only for the first insertion, because i is moved past each inserted code
        // point; this matches the encoder's test for its first.
        bias = Adapt(i - old_i, out + 1, old_i == 0);
        if (i / (out + 1) > kMaxInt - n) return punycode_overflow;
        // i counts through all out + 1 insertion places, and every full pass raises n by one. With
        // 5 characters and i at 745, n becomes 128 + 124 = 252 and the place is 745 % 6 = 1, which
        // puts the 'ü' after the 'b'.
        n += i / (out + 1);
        i %= out + 1;
        if (out >= max_out) return punycode_big_output;
        if (case_flags) {
            std::memmove(case_flags + i + 1, case_flags + i, out - i);
            // The case of the number's last digit carries the flag, which is where the encoder
            // puts it.
            case_flags[i] = IsUpperLetter(static_cast<unsigned char>(input[in - 1]));
        }
        // Opens a gap at i by shifting the tail; the capacity check above guarantees the extra
        // place.
        std::memmove(output + i + 1, output + i, (out - i) * sizeof *output);
        output[i++] = n;
    }
    *output_length = out;
    return punycode_success;
}

}  // namespace netweave
