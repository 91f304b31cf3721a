/*
 * Builds the engine's working paths from one directory, converts them between UTF-8 and UTF-16,
 * and turns result codes into text for trace lines. Joining is done in UTF-8 and the result
 * converted once, because the engine interfaces take UTF-16.
 */
#include "antispam_engine/engine_paths.h"

#include <cstdio>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"

namespace vexsdk {

std::string JoinEnginePath(const std::string& base, const std::string& name) {
    if (name.empty())
        return base;
    // Only the end of the base is examined: "a/" and "b" give "a/b", and so do "a" and "b".
    if (base.empty() || base.back() == '/')
        return base + name;
    return base + '/' + name;
}

oxa::u16string_t ToU16(const std::string& text) {
    oxa::u16string_t out;
    const oxa::result_t rc = oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), out);
    if (oxa::Failed(rc))
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return out;
}

std::string ToU8(const oxa::u16string_t& text) {
    std::string out;
    oxa::Utf16ToUtf8Converter::Convert(text.data(), text.data() + text.size(), out);
    return out;
}

EnginePaths::EnginePaths(const std::string& working_dir)
    : root(ToU16(working_dir)),
      service(ToU16(JoinEnginePath(working_dir, "service"))),
      local(ToU16(JoinEnginePath(working_dir, "local"))),
      plugins(ToU16(JoinEnginePath(working_dir, "plugins"))),
      tmp(ToU16(JoinEnginePath(working_dir, "tmp"))),
      db(ToU16(JoinEnginePath(working_dir, "db.fs"))) {}

std::string FormatResult(oxa::result_t code) {
    const uint32_t value = static_cast<uint32_t>(code);
    // Bits 16 to 30 choose the text source: 0x80010100 yields 1 and takes the platform text,
    // 0x80000221 yields 0 and takes the other.
    const char16_t* text =
        ((value >> 16) & 0x7fff) == 1 ? oxa::GetPlatformResultText(code) : oxa::GetResultText(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", value);
    std::string out = std::string(hex) + " (";
    // A code without a text leaves the brackets empty.
    if (text != nullptr) {
        const char16_t* end = text;
        while (*end)
            ++end;
        oxa::Utf16ToUtf8Converter::Convert(text, end, out);
    }
    return out + ")";
}

}  // namespace vexsdk
