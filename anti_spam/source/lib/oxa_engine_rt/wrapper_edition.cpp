/*
 * Turns result codes and UTF-16 text into forms fit for messages. A code is looked up in the local
 * table first and then through the SDK's description function, and a code neither one knows ends
 * as one fixed text. Exception descriptions join the stored message, the code in hex and that
 * looked-up text. Narrowing text reports a failed conversion by throwing standard exceptions.
 */
#include "oxa_engine_rt/wrapper_edition.h"

#include <cstdio>
#include <new>
#include <typeinfo>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/result_description.h"

namespace oxa {
OXA_ENGINE_RT_BEGIN

namespace {

struct Row {
    uint32_t code;
    const char16_t* text;
};

// The rows this edition has beyond the SDK's table, and the one it words differently.
constexpr Row kRows[] = {
    {0x80000047, u"Bad cast"},
    {0x8000005E, u"Out of range"},
    {0x8000006E, u"Reparse Points Prohibited"},
    {0x80000077, u"Numerical type overflow"},
    {0x80000078, u"File is too big"},
    {0x80000079, u"Trace level ok"},
    {0x8000007A, u"Trace level prohibited"},
    {0x80000100, u"Class not found"},
    {0x80000101, u"Settings are required"},
    {0x80000102, u"Unexpected settings"},
    {0x80000103, u"Wrong settings type"},
    {0x80000104, u"Wrong settings revision"},
    {0x80000105, u"Settings not found"},
    {0x80000106, u"Object is untrusted"},
    {0x80000150, u"No current exception"},
    {0x80000151, u"Exception has no result code"},
    {0x80000152, u"Exception with successful result code"},
    {0x80000300, u"Invalid symbol"},
    {0x80000301, u"Non dec symbol"},
    {0x80000302, u"Non hex symbol"},
    {0x80000303, u"Non base64 symbol"},
    {0x80000310, u"Syntax error"},
    {0x80000311, u"GUID syntax error"},
    {0x80000312, u"OID syntax error"},
    {0x80000313, u"DateTime syntax error"},
    {0x80010113, u"System image bad signature"},
    {0x80010114, u"Cloud file request aborted"},
    {0x80010115, u"Memory mapping failed"},
    {0x80010116, u"Network error"},
    {0x80010117, u"System image bad format"},
    {0x80010118, u"System shutdown in progress"},
};

constexpr char16_t kUnknown[] = u"Unknown result code";

}  // namespace

u16string_t ResultCodeToText(result_t code) {
    const auto value = static_cast<uint32_t>(code);
    // The local rows go first, so their wording wins where the SDK also has a text for the code.
    for (const Row& row : kRows) {
        if (row.code == value)
            return u16string_t(row.text);
    }
    // Bits 16 to 30, with the failure bit masked off: 0x80010116 gives 0x8001 & 0x7FFF = 1 and
    // goes on, while 0x80020005 gives 2 and is answered without asking the SDK.
    const uint32_t facility = (value >> 16) & 0x7FFF;
    if (facility > 1)
        return u16string_t(kUnknown);
    u16string_t text = GetResultCodeDescription(code);
    // Folds the SDK's own fallback text into this edition's, so callers see a single wording for
    // unknown codes.
    if (text == u"Unknown platform result code")
        return u16string_t(kUnknown);
    return text;
}

string_t NarrowStringFromWide(const u16string_t& text) {
    string_t out;
    const result_t rc = Utf16ToLocaleConverter::Convert(text.data(), text.data() + text.size(), out, 0);
    if (rc == result::OutOfMemory)
        throw std::bad_alloc();
    if (rc != 0)
        throw std::bad_cast();
    return out;
}

u16string_t ResultCodeException::GetDescription() const {
    if (!has_code_)
        return Exception::GetDescription();
    u16string_t out;
    const std::string& message = data() != nullptr ? data()->message : std::string();
    // Bytes are widened one by one, with no UTF-8 decoding. The step through unsigned char keeps
    // 0xE9 as 0x00E9; a signed char would become 0xFFE9.
    for (char c : message)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    if (!message.empty())
        out.append(u": ");
    char hex[16];
    // Ten characters and the terminator fit in the 16. For the message "open" and code 0x80000047
    // the whole result is "open: 0x80000047 (Bad cast)".
    snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(code_));
    for (const char* p = hex; *p != 0; ++p)
        out.push_back(static_cast<char16_t>(*p));
    out.append(u" (");
    out.append(ResultCodeToText(code_));
    out.append(u")");
    return out;
}

OXA_ENGINE_RT_END
}  // namespace oxa
