// The decoders that meet outside text first: UTF-8 and locale bytes (C.utf8) to UTF-16.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "oxa/rtl/conversion.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::setlocale(LC_ALL, "C.utf8")) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* first = reinterpret_cast<const char*>(data);
    const char* last = first + size;

    oxa::u16string_t lenient(u"prefix");
    const oxa::result_t lenient_rc = oxa::Utf8ToUtf16Converter::AppendTo(first, last, lenient, 3);
    if (lenient_rc < 0 && lenient.str() != u"prefix") __builtin_trap();  // a rejection leaves the target
    if (lenient_rc >= 0 && lenient.size() > 3 + size) __builtin_trap();

    oxa::u16string_t strict;
    const oxa::result_t strict_rc = oxa::MultibyteToUtf16Converter::AppendTo(first, last, strict, 0);
    // What the strict locale decoder accepts, the lenient one decodes to the same units.
    if (strict_rc >= 0) {
        if (lenient_rc < 0) __builtin_trap();
        if (lenient.size() != 3 + strict.size()) __builtin_trap();
        if (strict.compare(0, oxa::u16string_t::npos, lenient.data() + 3, lenient.size() - 3) != 0) __builtin_trap();
    }

    std::string back;
    if (oxa::Utf16ToUtf8Converter::Convert(lenient.begin(), lenient.end(), back) < 0) __builtin_trap();
    return 0;
}
