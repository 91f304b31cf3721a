#pragma once

// Tagged values as text: the forms of the text tree storage and the number helpers the XML
// storage shares.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "oxa/rtl/string.h"
#include "oxa/serialization/value.h"

namespace oxa {

// How one integer field is written.
struct NumberFormat {
    int32_t width = 0;
    int32_t base = 10;
    int32_t precision = -1;
    // Positive: fill before the prefix; 0: between prefix and digits; negative: after the digits.
    int32_t alignment = 1;
    char16_t fill = u' ';
    bool show_base = false;
};

// Appends `magnitude` (with "-" first when `negative`) in the format.
void AppendInteger(string_t& target, uint64_t magnitude, bool negative, const NumberFormat& format);

// "%.16e" in the C locale, whatever the process locale.
std::string FormatDouble(double value);
// Stream extraction in the C locale; what follows the number is ignored.
bool ParseDouble(const char* text, size_t length, double* out);

// Posix time in 100-ns ticks of the calendar fields (tm_year from 1900, tm_mon from 0), by the
// proleptic Gregorian day count. A year before 1601 throws TimeSystemError.
int64_t CalendarToPosixTicks(const std::tm& fields);

// The text of a value and whether it is written quoted; tags without a text form fail with
// NotInitialized. Throws what the conversions throw.
result_t ValueToText(const Value& value, string_t& text, bool& quoted);

// Reads `text` into `value`, whose tag chooses the type; Empty first takes the inferred type.
result_t TextToValue(const char* text, size_t length, bool quoted, Value& value);

// The type an untyped text is read as.
uint32_t InferTextType(const char* text, size_t length, bool quoted);

// The value of one hexadecimal digit of either case, -1 for any other byte.
int HexDigitValue(char c);

// Stores a datum read from text: through the pointer of a by-reference value (which keeps its
// tag), else by the typed assignment.
template <typename T>
void StoreDatum(Value& value, T datum, void (*assign)(Value&, T)) {
    if (value.by_ref()) {
        *static_cast<T*>(value.datum()) = datum;
    } else {
        assign(value, datum);
    }
}

}  // namespace oxa
