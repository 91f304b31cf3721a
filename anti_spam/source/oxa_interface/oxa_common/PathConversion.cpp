#include "PathConversion.h"

#include <new>

#include "oxa/rtl/conversion.h"

oxa::result_t Utf16PathToUtf8(const char16_t* text, std::string& out) {
    if (text == nullptr) return oxa::result::InvalidArgument;
    const char16_t* end = text;
    while (*end != 0) ++end;
    for (const char16_t* p = text; p != end;) {
        const char16_t* before = p;
        const uint32_t cp = oxa::NextCodePoint(p, end);
        // A pair consumed two units; a surrogate standing alone is refused.
        if (p == before + 1 && cp >= 0xD800 && cp <= 0xDFFF) return oxa::result::InvalidArgument;
    }
    try {
        std::string converted;
        const oxa::result_t rc = oxa::Utf16ToUtf8Converter::Convert(text, end, converted, 0);
        if (rc != 0) return rc;
        out = std::move(converted);
    } catch (const std::bad_alloc&) {
        return oxa::result::OutOfMemory;
    }
    return oxa::result::NoError;
}
