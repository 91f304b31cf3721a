/*
 * Checks how errno values become result codes, how codes become text, what the throwing macros put
 * into their exceptions, and how UTF-16 text is narrowed in the current locale. The expected codes
 * and texts are written out literally, so a change in the mappings fails here.
 */
#include "oxa_engine_rt/wrapper_edition.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <typeinfo>

#include "oxa_engine_rt/engine_trace.h"

namespace oxa {
namespace {

std::u16string Std(const u16string_t& text) {
    return std::u16string(text.data(), text.size());
}

TEST(WrapperEdition, ErrnoTable) {
    // On Linux 16 and 26 are EBUSY and ETXTBSY; both map to 0x8000004F, the code shown as Locked
    // further down.
    struct Case {
        int32_t error;
        uint32_t code;
    } cases[] = {{0, 0},           {1, 0x80000045},     {2, 0x80010102},     {8, 0x80010117},
                 {11, 0x8006000B}, {16, 0x8000004F},    {26, 0x8000004F},    {27, 0x80000078},
                 {75, 0x80000044}, {65535, 0x80010107}, {65536, 0x80010100}, {-1, 0x80010100}};
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<uint32_t>(PlatformResultFromErrno(c.error)), c.code) << c.error;
}

TEST(WrapperEdition, ResultTexts) {
    // The last three rows have different codes but one text, so a code without its own text still
    // yields something printable.
    struct Case {
        uint32_t code;
        std::u16string text;
    } cases[] = {
        {0, u"No error"},
        {0x80000001, u"Interface not supported"},
        {0x8000005E, u"Out of range"},
        {0x80000151, u"Exception has no result code"},
        {0x80010117, u"System image bad format"},
        {0x80010199, u"Unknown result code"},
        {0x8000ABCD, u"Unknown result code"},
        {0x8006000B, u"Unknown result code"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Std(ResultCodeToText(static_cast<result_t>(c.code))), c.text) << std::hex << c.code;
}

TEST(WrapperEdition, ThrownResultCodesCarryTheirCodeAndDescription) {
    try {
        OXA_THROW_IF_FAIL(result::Locked);
        FAIL();
    } catch (const ResultCodeException& e) {
        EXPECT_EQ(ResultCodeFromProperties(e), result::Locked);
        EXPECT_EQ(Std(e.GetDescription()), u"OXA_THROW_IF_FAIL: 0x8000004f (Locked)");
        EXPECT_NE(std::string(e.what()).find("OXA_THROW_IF_FAIL"), std::string::npos);
    }
    try {
        OXA_CHECK_RESULT(result::InvalidIndex);
        FAIL();
    } catch (...) {
        // The call has to stand inside the handler, because it reads the exception now being
        // handled.
        EXPECT_EQ(TraceCurrentException(nullptr, nullptr), result::InvalidIndex);
    }
    EXPECT_NO_THROW(OXA_CHECK_RESULT(result::False));
    CheckResultFailedException checked("f.cpp", 3, result::NotFound);
    EXPECT_EQ(Std(checked.GetDescription()), u"0x8000004c (Not found)");
}

TEST(WrapperEdition, NarrowTextInTheLocale) {
    // setlocale returns a pointer to storage that a later call may overwrite, so the name is
    // copied before the switch.
    const std::string previous = setlocale(LC_ALL, nullptr);
    setlocale(LC_ALL, "C.utf8");
    EXPECT_EQ(NarrowStringFromWide(u16string_t(u"a\U0001F600")).str(), "a\xF0\x9F\x98\x80");
    // A lone high surrogate has no character to convert, so narrowing throws.
    EXPECT_THROW(NarrowStringFromWide(u16string_t(std::u16string(1, char16_t(0xD800)).c_str())),
                 std::bad_cast);
    setlocale(LC_ALL, previous.c_str());
}

}  // namespace
}  // namespace oxa
