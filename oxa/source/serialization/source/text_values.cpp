/*
 * Converts tagged values to text and back. ValueToText switches on the base type, appends to the
 * caller's string and reports through quoted whether the value is text-like; TextToValue takes the
 * same flag. An Empty destination first gets a type from InferTextType, which goes by the flag and
 * the characters, and then follows the same path as a destination that arrived with a type. The
 * helpers come in pairs, such as AppendDateTime with ParseDateTime, so a format changed on one
 * side has to be matched on the other. Malformed text is reported as a result code, but the
 * calendar conversion can throw.
 */
#include "oxa/serialization/text_values.h"

#include <charconv>
#include <cstring>
#include <cwchar>
#include <locale>
#include <sstream>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/system/datetime.h"

namespace oxa {
namespace {

using namespace value_type;

// Narrows the fill character through the current C locale. Unless it comes out as exactly one
// byte, ok is false and the returned byte means nothing; AppendInteger then leaves the padding
// out, because it counts width in bytes.
char FillByte(char16_t fill, bool* ok) {
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    const size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(fill), &state);
    *ok = n == 1;
    return bytes[0];
}

// Optional "-", then digits to the end, with wrap-around in 64 bits.
bool ParseWrapping(const char* text, size_t length, uint64_t* out) {
    // Empty text is refused, which is also how ParseDateTime notices a field that is missing.
    if (length == 0) return false;
    size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) ++i;
    // Unsigned arithmetic keeps overflow well defined: 18446744073709551616, which is 2^64, comes
    // out as 0 and still counts as success.
    uint64_t value = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    *out = negative ? 0 - value : value;
    return true;
}

// Byte order equals numeric order here because both strings have the same length; limit must hold
// at least that many characters. With a "-" on both sides the magnitudes are compared, so
// "-2147483649" against "-2147483648" gives false.
bool NotGreater(const char* text, size_t length, const char* limit) {
    return std::memcmp(text, limit, length) <= 0;
}

// Hexadecimal byte tokens separated by spaces; a run of more than two digits goes on as new bytes.
template <typename Put>
result_t ParseHexBytes(const char* text, size_t length, Put put) {
    size_t i = 0;
    while (i < length) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        int byte = HexDigitValue(text[i]);
        if (byte < 0) return result::Unexpected;
        // A second digit joins the first unless a space or the end follows: "abc" gives ab and
        // then 0c, while "a b" gives 0a and 0b.
        if (i + 1 < length && text[i + 1] != ' ') {
            const int low = HexDigitValue(text[i + 1]);
            if (low < 0) return result::Unexpected;
            byte = byte * 16 + low;
            i += 2;
        } else {
            ++i;
        }
        // The receiver can stop the scan, and its code is passed on unchanged. Bytes it took
        // before that are not taken back.
        const result_t rc = put(static_cast<uint8_t>(byte));
        if (Failed(rc)) return rc;
    }
    return result::NoError;
}

// Puts the space before each byte except the first, so two bytes take five characters, as in "0a
// ff", and an empty range adds nothing.
void AppendHexBytes(string_t& text, const uint8_t* begin, const uint8_t* end) {
    static const char kDigits[] = "0123456789abcdef";
    for (const uint8_t* p = begin; p != end; ++p) {
        if (p != begin) text.push_back(' ');
        const char pair[2] = {kDigits[*p >> 4], kDigits[*p & 15]};
        text.append(pair, 2);
    }
}

void AppendDateTime(string_t& text, int64_t utc) {
    // The value -1 marks an absent time and prints as empty text, which ParseDateTime turns back
    // into -1.
    if (utc == -1) return;
    // The part below one second is taken off before the calendar conversion and printed by itself
    // at the end.
    const int64_t fraction = utc % datetime::kTicksPerSecond;
    const std::tm fields = datetime::ToBrokenDownTime(datetime::ToPosixTime(utc - fraction));
    NumberFormat two;
    two.width = 2;
    two.fill = u'0';
    NumberFormat six = two;
    six.width = 6;
    const int64_t year = int64_t{fields.tm_year} + 1900;
    AppendInteger(text, static_cast<uint64_t>(year < 0 ? -year : year), year < 0, NumberFormat());
    text.push_back('-');
    AppendInteger(text, static_cast<uint64_t>(fields.tm_mon + 1), false, two);
    text.push_back('-');
    AppendInteger(text, static_cast<uint64_t>(fields.tm_mday), false, two);
    text.push_back(' ');
    AppendInteger(text, static_cast<uint64_t>(fields.tm_hour), false, two);
    text.push_back(':');
    AppendInteger(text, static_cast<uint64_t>(fields.tm_min), false, two);
    text.push_back(':');
    AppendInteger(text, static_cast<uint64_t>(fields.tm_sec), false, two);
    text.push_back('.');
    // Ten ticks make a microsecond, so a fraction of 1234567 ticks prints as 123456 and the last
    // digit is lost.
    AppendInteger(text, static_cast<uint64_t>(fraction / 10), false, six);
}

// Reads seven numbers with fixed separators between them. The digits in a field are not counted,
// so "2024-1-5 3:4:5.000006" is accepted as well as the padded form. A year such as 1500 passes
// the checks here and makes CalendarToPosixTicks throw, so callers can see an exception as well as
// a result code.
result_t ParseDateTime(const char* text, size_t length, int64_t* out) {
    if (length == 0) {
        *out = -1;
        return result::NoError;
    }
    // Character f has to follow field f, so six separators serve seven fields, and the last field
    // must reach the end of the text.
    static const char kSeparators[] = "-- ::.";
    int64_t field[7] = {};
    size_t i = 0;
    for (int f = 0; f < 7; ++f) {
        size_t start = i;
        if (i < length && text[i] == '-') ++i;
        while (i < length && text[i] >= '0' && text[i] <= '9') ++i;
        uint64_t value = 0;
        if (!ParseWrapping(text + start, i - start, &value)) return result::Unexpected;
        field[f] = static_cast<int64_t>(value);
        if (f < 6) {
            if (i >= length || text[i] != kSeparators[f]) return result::Unexpected;
            ++i;
        }
    }
    // Month 0 has to be stopped here, because the calendar arithmetic would quietly take it as
    // December of the year before.
    if (i != length || field[1] == 0) return result::Unexpected;
    std::tm fields{};
    fields.tm_year = static_cast<int>(field[0] - 1900);
    fields.tm_mon = static_cast<int>(field[1] - 1);
    fields.tm_mday = static_cast<int>(field[2]);
    fields.tm_hour = static_cast<int>(field[3]);
    fields.tm_min = static_cast<int>(field[4]);
    fields.tm_sec = static_cast<int>(field[5]);
    // The last field is a whole count of microseconds: 123456 gives 123 * 10000 + 456 * 10 =
    // 1234560 ticks. The offset then moves the result from the POSIX epoch to the one stored ticks
    // use.
    const int64_t us = field[6];
    *out = CalendarToPosixTicks(fields) + (us / 1000) * 10000 + (us % 1000) * 10 + datetime::kUtcEpochOffset;
    return result::NoError;
}

// Parses in 64 bits and keeps the low bits that fit T, so one parser serves signed and unsigned
// targets. "-1" becomes 2^64 - 1 and lands as -1 in an int32_t and as 255 in a uint8_t. The range
// is not checked: "300" read as uint8_t gives 44.
template <typename T>
result_t ReadInteger(const char* text, size_t length, Value& value, void (*assign)(Value&, T)) {
    uint64_t wide = 0;
    if (!ParseWrapping(text, length, &wide)) return result::Unexpected;
    StoreDatum<T>(value, static_cast<T>(wide), assign);
    return result::NoError;
}

template <typename T>
void AppendSigned(string_t& text, T datum) {
    const int64_t wide = datum;
    // Negating after the cast to unsigned also covers the lowest int64_t, whose magnitude
    // 9223372036854775808 has no signed form.
    const uint64_t magnitude = wide < 0 ? 0 - static_cast<uint64_t>(wide) : static_cast<uint64_t>(wide);
    AppendInteger(text, magnitude, wide < 0, NumberFormat());
}

}  // namespace

// Returns -1 for a character that is no hexadecimal digit, so the sign must be tested before the
// result goes into arithmetic.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Collects the digits backwards, then writes prefix, padding and digits in an order set by the
// alignment: padding goes first when it is positive, between prefix and digits when it is zero,
// and last when it is negative. For -5 at width 4 with fill '0', alignment 0 gives "-005". Width
// is a minimum, so longer numbers are not cut. A base outside 2 to 36 falls back to 10.
void AppendInteger(string_t& target, uint64_t magnitude, bool negative, const NumberFormat& format) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const uint64_t base = format.base >= 2 && format.base <= 36 ? static_cast<uint64_t>(format.base) : 10;
    // Base 2 needs the most room, 64 digits for a 64-bit number.
    char digits[72];
    size_t n = 0;
    // The body runs before the test so that zero still produces one digit.
    do {
        digits[n++] = kDigits[magnitude % base];
        magnitude /= base;
    } while (magnitude);
    // The longest prefix is "-0x", three characters.
    char prefix[4];
    size_t p = 0;
    if (negative) prefix[p++] = '-';
    if (format.show_base && base == 16) {
        prefix[p++] = '0';
        prefix[p++] = 'x';
    } else if (format.show_base && base == 8) {
        prefix[p++] = '0';
    }
    bool fill_ok = false;
    const char fill = FillByte(format.fill, &fill_ok);
    const size_t used = n + p;
    // Width must be known to be positive before the cast to size_t, since a negative one would
    // turn into a huge padding.
    const size_t pad = fill_ok && format.width > 0 && static_cast<size_t>(format.width) > used
                           ? static_cast<size_t>(format.width) - used
                           : 0;
    if (format.alignment > 0) target.resize(target.size() + pad, fill);
    target.append(prefix, p);
    if (format.alignment == 0) target.resize(target.size() + pad, fill);
    while (n) target.push_back(digits[--n]);
    if (format.alignment < 0) target.resize(target.size() + pad, fill);
}

// Sixteen digits after the point make 17 significant digits, enough to read a finite double back
// exactly. 1.0 becomes "1.0000000000000000e+00", and the point and the e lead InferTextType to
// Double again.
std::string FormatDouble(double value) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 16);
    return std::string(buffer, r.ptr);
}

bool ParseDouble(const char* text, size_t length, double* out) {
    std::istringstream stream(std::string(text, length));
    // The classic locale fixes "." as the decimal point, matching FormatDouble whatever the global
    // locale is.
    stream.imbue(std::locale::classic());
    double value = 0;
    stream >> value;
    if (stream.fail()) return false;
    *out = value;
    return true;
}

// Works by arithmetic alone, without the time zone, and does not read tm_wday, tm_yday or
// tm_isdst. Day and time fields are not range-checked but carry over: day 32 of January counts as
// 1 February.
int64_t CalendarToPosixTicks(const std::tm& fields) {
    const int64_t year = int64_t{fields.tm_year} + 1900;
    if (year < 1601) {
        throw datetime::TimeSystemError(__FILE__, __LINE__, result::InvalidArgument,
                                        "Cannot convert time to calendar representation");
    }
    // Computes a Julian day number with the year shifted to begin in March, so that a leap day
    // falls at its end. For 1970-01-01, a is 1, y is 6769 and m is 10, which gives julian 2440588
    // and therefore day 0.
    const int64_t month = int64_t{fields.tm_mon} + 1;
    const int64_t a = (14 - month) / 12;
    const int64_t y = year + 4800 - a;
    const int64_t m = month + 12 * a - 3;
    const int64_t julian = fields.tm_mday + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
    const int64_t days = julian - 2440588;
    const int64_t seconds = ((days * 24 + fields.tm_hour) * 60 + fields.tm_min) * 60 + fields.tm_sec;
    return seconds * datetime::kTicksPerSecond;
}

result_t ValueToText(const Value& value, string_t& text, bool& quoted) {
    const void* d = value.datum();
    quoted = false;
    switch (value.base_type()) {
        case Bool: {
            // AssignBool stores one byte, so it is read as uint8_t and any nonzero byte counts as
            // true.
            const bool b = *static_cast<const uint8_t*>(d) != 0;
            text.append(b ? "true" : "false");
            return result::NoError;
        }
        case Int8: AppendSigned(text, *static_cast<const int8_t*>(d)); return result::NoError;
        case Int16: AppendSigned(text, *static_cast<const int16_t*>(d)); return result::NoError;
        case Int32: AppendSigned(text, *static_cast<const int32_t*>(d)); return result::NoError;
        case Int64: AppendSigned(text, *static_cast<const int64_t*>(d)); return result::NoError;
        case UInt8: AppendInteger(text, *static_cast<const uint8_t*>(d), false, NumberFormat()); return 0;
        case UInt16: AppendInteger(text, *static_cast<const uint16_t*>(d), false, NumberFormat()); return 0;
        case UInt32: AppendInteger(text, *static_cast<const uint32_t*>(d), false, NumberFormat()); return 0;
        case UInt64: AppendInteger(text, *static_cast<const uint64_t*>(d), false, NumberFormat()); return 0;
        case Double: {
            const std::string s = FormatDouble(*static_cast<const double*>(d));
            text.append(s.data(), s.size());
            return result::NoError;
        }
        case DateTime:
            quoted = true;
            AppendDateTime(text, *static_cast<const int64_t*>(d));
            return result::NoError;
        case String: {
            const auto& s = *static_cast<const string_t*>(d);
            quoted = true;
            text.append(s.data(), s.size());
            return result::NoError;
        }
        case WString: {
            const auto& s = *static_cast<const u16string_t*>(d);
            quoted = true;
            return Utf16ToUtf8Converter::Convert(s.begin(), s.end(), text);
        }
        case Bytes: {
            const auto& r = *static_cast<const BytesRange*>(d);
            quoted = true;
            AppendHexBytes(text, r.begin, r.end);
            return result::NoError;
        }
        case ByteVector: {
            const auto& v = *static_cast<const byte_vector_t*>(d);
            quoted = true;
            AppendHexBytes(text, v.data(), v.data() + v.size());
            return result::NoError;
        }
        // Base types without a case above, such as Object and Record, leave the text untouched.
        default:
            return result::NotInitialized;
    }
}

// Unquoted numbers get the first type that holds them, starting at 32 bits: 4294967295 is UInt32,
// 4294967296 is UInt64 and 18446744073709551616 is Double. Characters are not validated here;
// "12x" is called UInt32 and the later parse rejects it.
uint32_t InferTextType(const char* text, size_t length, bool quoted) {
    if (quoted) return WString;
    // Both words contain an e, so they must be tested before the scan below would take them for
    // Double.
    if ((length == 4 && std::memcmp(text, "true", 4) == 0) || (length == 5 && std::memcmp(text, "false", 5) == 0)) {
        return Bool;
    }
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '.' || text[i] == 'E' || text[i] == 'e') return Double;
    }
    if (length > 0 && text[0] == '-') {
        // The length includes the sign, so fewer than 11 characters means at most nine digits,
        // which fit. The limit has to be compared just at the exact length.
        if (length < 11 || (length == 11 && NotGreater(text, length, "-2147483648"))) return Int32;
        if (length < 20 || (length == 20 && NotGreater(text, length, "-9223372036854775808"))) return Int64;
        return Double;
    }
    if (length <= 9 || (length == 10 && NotGreater(text, length, "4294967295"))) return UInt32;
    if (length <= 19 || (length == 20 && NotGreater(text, length, "18446744073709551615"))) return UInt64;
    return Double;
}

result_t TextToValue(const char* text, size_t length, bool quoted, Value& value) {
    // The type is settled before parsing, so text that then fails to parse leaves the value with
    // the inferred type and a zero datum, not Empty.
    if (value.type == Empty) {
        const result_t rc = CreateEmptyValue(InferTextType(text, length, quoted), value);
        if (Failed(rc)) return rc;
    }
    switch (value.base_type()) {
        case Bool: {
            bool b = false;
            if (length == 4 && std::memcmp(text, "true", 4) == 0) {
                b = true;
            } else if (!(length == 5 && std::memcmp(text, "false", 5) == 0)) {
                return result::Unexpected;
            }
            // A reference is written through: the variable it points at changes and the value
            // stays a reference. The string and byte vector cases split the same way.
            if (value.by_ref()) {
                *static_cast<uint8_t*>(value.datum()) = b ? 1 : 0;
            } else {
                AssignBool(value, b);
            }
            return result::NoError;
        }
        case Int8: return ReadInteger<int8_t>(text, length, value, AssignInt8);
        case Int16: return ReadInteger<int16_t>(text, length, value, AssignInt16);
        case Int32: return ReadInteger<int32_t>(text, length, value, AssignInt32);
        case Int64: return ReadInteger<int64_t>(text, length, value, AssignInt64);
        case UInt8: return ReadInteger<uint8_t>(text, length, value, AssignUInt8);
        case UInt16: return ReadInteger<uint16_t>(text, length, value, AssignUInt16);
        case UInt32: return ReadInteger<uint32_t>(text, length, value, AssignUInt32);
        case UInt64: return ReadInteger<uint64_t>(text, length, value, AssignUInt64);
        case Double: {
            double d = 0;
            if (!ParseDouble(text, length, &d)) return result::Unexpected;
            StoreDatum<double>(value, d, AssignDouble);
            return result::NoError;
        }
        case DateTime: {
            int64_t ticks = 0;
            const result_t rc = ParseDateTime(text, length, &ticks);
            if (Failed(rc)) return rc;
            // An absent time, -1, is stored with all bits set, and ValueToText reads it back as -1
            // through int64_t.
            StoreDatum<uint64_t>(value, static_cast<uint64_t>(ticks), AssignDateTime);
            return result::NoError;
        }
        case String: {
            if (value.by_ref()) {
                auto& s = *static_cast<string_t*>(value.datum());
                s.assign(text, length);
            } else {
                AssignString(value, string_t(text, length));
            }
            return result::NoError;
        }
        case WString: {
            // Decoding into a local first means that malformed UTF-8 leaves an existing string as
            // it was.
            u16string_t decoded;
            if (Failed(Utf8ToUtf16Converter::AppendTo(text, text + length, decoded))) return result::InvalidArgument;
            if (value.by_ref()) {
                auto& s = *static_cast<u16string_t*>(value.datum());
                s.assign(decoded.data(), decoded.size());
            } else {
                AssignWString(value, decoded);
            }
            return result::NoError;
        }
        case Bytes: {
            // The range is the caller's buffer and is filled in place, with end as its limit.
            // Success moves end to just past the last byte, so "01 02" read into eight bytes
            // leaves a range of two, which is all the room a later read has. A failure keeps end,
            // but bytes already written stay.
            auto& r = *static_cast<BytesRange*>(value.datum());
            uint8_t* at = r.begin;
            const result_t rc = ParseHexBytes(text, length, [&](uint8_t b) {
                if (at == r.end) return result::OutOfSpace;
                *at++ = b;
                return result::NoError;
            });
            if (Failed(rc)) return rc;
            r.end = at;
            return result::NoError;
        }
        case ByteVector: {
            byte_vector_t bytes;
            // Two digits and a space take three characters, and the last byte has no space: "0a 0b
            // 0c" is 8 long and reserves 3. Shorter tokens just make the vector grow.
            bytes.reserve((length + 1) / 3);
            const result_t rc = ParseHexBytes(text, length, [&](uint8_t b) {
                bytes.push_back(b);
                return result::NoError;
            });
            if (Failed(rc)) return rc;
            if (value.by_ref()) {
                *static_cast<byte_vector_t*>(value.datum()) = bytes;
            } else {
                AssignByteVector(value, bytes);
            }
            return result::NoError;
        }
        default:
            return result::NotInitialized;
    }
}

}  // namespace oxa
