/*
 * Converts text between UTF-8 and UTF-16 and formats the updater's trace lines. Conversion
 * failures surface as exceptions, so callers never see partly converted text.
 */
#include "updater/updater_text.h"

#include <cstdio>

#include "oem/helpers/qv_sdk/to_string.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"

namespace vexsdk::updater_impl {
namespace {

std::string Hex8(oxa::result_t code) {
    // Ten characters, "0x" and eight digits, plus the terminating null; code 1 gives "0x00000001".
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
    return text;
}

}  // namespace

oxa::u16string_t ToU16(const std::string& text) {
    oxa::u16string_t out;
    const oxa::result_t rc = oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), out);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return out;
}

std::string ToUtf8(const oxa::u16string_t& text) {
    std::string out;
    const oxa::result_t rc = oxa::Utf16ToUtf8Converter::Convert(text.begin(), text.end(), out);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return out;
}

std::string TraceResultCode(oxa::result_t code) {
    // The result text is UTF-16 and is converted first, so building a trace line can throw too.
    return Hex8(code) + " (" + ToUtf8(qv_sdk::GetUpdaterResultText(code)) + ")";
}

std::string TraceFailedCall(const char* file, int line, const char* expression, const char* condition,
                            oxa::result_t code) {
    // Building a std::string from a null pointer is undefined, so null is printed as "(null)".
    auto text = [](const char* t) { return std::string(t ? t : "(null)"); };
    return text(file) + ":" + std::to_string(line) + "(" + text(expression) + "),(" + text(condition) +
           ") failed: result = " + Hex8(code);
}

void TraceLine(oxa::ITracer* tracer, int32_t level, const std::string& text) {
    oxa::TraceRecord record(tracer, level);
    // Writes only if the record is active for this level; the caller has already paid for building
    // the text.
    if (record.active()) oxa::TextFormatStream(record).WriteText(text.data(), text.size());
}

}  // namespace vexsdk::updater_impl
