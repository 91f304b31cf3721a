// Arbitrary UTF-16 units through the strict converter and the environment proxy's locale
// converter; whatever they accept must be what the framework's lenient converter writes.

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "EnvironmentProxy.h"
#include "Utf16Conversion.h"
#include "oxa/rtl/conversion.h"

namespace {
// Caps a run at 8192 bytes of input, two per unit; longer inputs are cut, not refused.
constexpr size_t kMaxUnits = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the process-wide locale is set on the first run and kept for the locale converter
    // below.
    static const bool locale = setlocale(LC_ALL, "C.utf8") != nullptr;
    if (!locale)
        abort();
    // An odd trailing byte is dropped: 5 bytes give 2 units.
    std::u16string units(std::min(size / 2, kMaxUnits), u'\0');
    if (!units.empty())
        memcpy(units.data(), data, units.size() * 2);
    const char16_t* first = units.data();
    const char16_t* last = first + units.size();

    std::string strict;
    const oxa::result_t rc = AppendUtf16AsUtf8(first, last, strict);
    if (rc != 0 && rc != oxa::result::InvalidArgument)
        abort();
    if (rc == 0) {
        std::string lenient;
        if (oxa::Utf16ToUtf8Converter::Convert(first, last, lenient, 0) != 0 || lenient != strict)
            abort();
    }

    oxa::u16string_t source(first, units.size());
    // Starts non-empty, so the comparison also fails if the converter appends instead of
    // replacing.
    oxa::string_t narrow("prefix");
    const oxa::result_t narrowed = vex_engine::ConvertU16ToNarrow(source, narrow, 0);
    // Compared only when both converters accept; a difference in what they refuse is tolerated.
    if (narrowed == 0 && rc == 0 && narrow.str() != strict)
        abort();
    return 0;
}
