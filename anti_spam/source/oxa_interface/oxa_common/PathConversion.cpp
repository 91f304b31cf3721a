/*
 * Converts into a local string and moves it out only on success, so failures leave the caller's
 * text alone.
 */
#include "PathConversion.h"

#include "Utf16Conversion.h"

oxa::result_t Utf16PathToUtf8(const char16_t* text, std::string& out) {
    if (text == nullptr) return oxa::result::InvalidArgument;
    std::string converted;
    const oxa::result_t rc = ConvertUtf16ToUtf8(text, converted);
    if (rc == 0) out = std::move(converted);
    return rc;
}
