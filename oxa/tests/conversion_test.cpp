/*
 * Checks the converters between UTF-8, UTF-16, 32-bit wide text and the text of the process
 * locale. The cases fix the exact units, the result codes and what a target holds after a failure.
 * A CountingAllocator shows that memory is given back and can be told to refuse, and a LocaleScope
 * surrounds the tests whose outcome depends on the locale.
 */
#include "oxa/rtl/conversion.h"

#include <clocale>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "testing/oxa/counting_allocator.h"
#include "testing/paths.h"

namespace {

using oxa::u16string_t;
using vextest::oxa::CountingAllocator;

std::string ReadFile(const char* name) {
    std::ifstream in(vextest::FixturePath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Switches the process locale for one test and puts it back.
class LocaleScope {
public:
    // The name is copied before the switch, because setlocale may overwrite the storage it
    // returned on a later call.
    explicit LocaleScope(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
        // For a locale that is not installed setlocale returns null and changes nothing, so a test
        // must ask ok() before it relies on the switch.
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_ALL, old_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_;
};

TEST(Utf8ToUtf16, MatchesAnIndependentDecoderOnValidText) {
    // utf8_corpus.utf16le is Python's bytes.decode('utf-8') of the corpus, encoded as UTF-16LE.
    const std::string utf8 = ReadFile("utf8_corpus.txt");
    const std::string expected_bytes = ReadFile("utf8_corpus.utf16le");
    // A fixture that cannot be opened reads as an empty string, and two empty texts would compare
    // equal below.
    ASSERT_FALSE(utf8.empty());
    std::u16string expected(expected_bytes.size() / 2, u'\0');
    for (size_t i = 0; i < expected.size(); ++i) {
        // Joins little-endian pairs, low byte first: 0x3D 0xD8 becomes 0xD83D. Without the
        // unsigned char casts, bytes from 0x80 up could be sign-extended and spoil the other half.
        expected[i] = static_cast<char16_t>(static_cast<unsigned char>(expected_bytes[2 * i]) |
                                            static_cast<unsigned char>(expected_bytes[2 * i + 1]) << 8);
    }
    CountingAllocator allocator;
    {
        u16string_t out(&allocator);
        ASSERT_EQ(oxa::Utf8ToUtf16Converter::AppendTo(utf8.data(), utf8.data() + utf8.size(), out), 0);
        EXPECT_EQ(out.str(), expected);

        // And back: valid text round-trips byte for byte.
        std::string back;
        ASSERT_EQ(oxa::Utf16ToUtf8Converter::Convert(out.begin(), out.end(), back), 0);
        EXPECT_EQ(back, utf8);
    }
    // Checked outside the block, once the string that uses the allocator has been destroyed.
    EXPECT_TRUE(allocator.balanced());
}

// Fixes which malformed sequences are taken and which are refused. 0xC3 0x41 gives 0x00C1, which
// is (3 << 6) | (0x41 & 0x3F). The last two rows straddle the upper limit: 0xF4 0x90 0x80 0x80
// would be 0x110000 and fails, while 0xF4 0x8F 0xBF 0xBF is 0x10FFFF and passes.
TEST(Utf8ToUtf16, LenientAndStrictCases) {
    struct Case {
        std::string bytes;
        oxa::result_t rc;
        std::u16string units;
    } cases[] = {
        {"\xF0\x9F\x98\x80", 0, u"\xD83D\xDE00"},
        {std::string("\xC0\x80", 2), 0, std::u16string(1, u'\0')},  // overlong zero accepted
        {"\xED\xA0\x80", 0, u"\xD800"},                                // surrogate value accepted
        {"\xC3\x41", 0, u"\x00C1"},                                    // continuation not checked
        {"\xE2\x82", oxa::result::InvalidArgument, u""},
        {"\x80", oxa::result::InvalidArgument, u""},
        {"a\xF8\x88\x80\x80\x80", oxa::result::InvalidArgument, u""},
        {"\xF4\x90\x80\x80", oxa::result::InvalidArgument, u""},
        {"\xF4\x8F\xBF\xBF", 0, u"\xDBFF\xDFFF"},
    };
    for (const auto& c : cases) {
        // Existing text shows that a success appends and a failure leaves the target as it was; in
        // the 0xF8 case even the valid letter before the bad byte must not remain.
        u16string_t out(u"keep");
        EXPECT_EQ(oxa::Utf8ToUtf16Converter::AppendTo(c.bytes.data(), c.bytes.data() + c.bytes.size(), out), c.rc)
            << testing::PrintToString(c.bytes);
        EXPECT_EQ(out.str(), u"keep" + c.units);
    }
}

// A surrogate without its partner is encoded like any other unit from 0x0800 up, so 0xD800 gives
// 0xED 0xA0 0x80, while a proper pair joins into four bytes. The row starting at 0x007F covers
// both sides of the steps from one to two and from two to three bytes.
TEST(Utf16ToUtf8, UnpairedSurrogatesBecomeThreeBytes) {
    struct Case {
        std::u16string units;
        std::string bytes;
    } cases[] = {
        {u"\xD800\x0041", "\xED\xA0\x80\x41"},
        {u"\xDC00", "\xED\xB0\x80"},
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {u"\x007F\x0080\x07FF\x0800\xFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {u"a\xD83D", "a\xED\xA0\xBD"},  // high surrogate cut by the end
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_EQ(oxa::Utf16ToUtf8Converter::Convert(c.units.data(), c.units.data() + c.units.size(), out), 0);
        EXPECT_EQ(out, c.bytes);
        // Starts with a character of its own to show that, without an offset, this overload
        // appends.
        oxa::string_t framework("=");
        ASSERT_EQ(oxa::Utf16ToUtf8Converter::Convert(c.units.data(), c.units.data() + c.units.size(), framework), 0);
        EXPECT_EQ(framework.str(), "=" + c.bytes);
    }
}

TEST(Converters, WriteFromTheOffsetAndReplaceTheRest) {
    CountingAllocator allocator;
    {
        u16string_t target(u"0123456789", &allocator);
        const std::string abc = "abc";
        // Offset 3 keeps 012, writes abc after it and drops the old tail 3456789.
        ASSERT_EQ(oxa::Utf8ToUtf16Converter::AppendTo(abc.data(), abc.data() + 3, target, 3), 0);
        EXPECT_EQ(target.str(), u"012abc");

        // An offset past the end leaves zero units in between.
        ASSERT_EQ(oxa::Utf8ToUtf16Converter::AppendTo(abc.data(), abc.data() + 1, target, 8), 0);
        // The length is spelled out because the literal contains zeros, at which a plain pointer
        // constructor would stop: 6 old units, 2 zeros and 1 new letter make 9.
        EXPECT_EQ(target.str(), std::u16string(u"012abc\0\0a", 9));

        std::string narrow = "0123456789";
        const std::u16string x = u"\x00E9";
        ASSERT_EQ(oxa::Utf16ToUtf8Converter::Convert(x.data(), x.data() + 1, narrow, 3), 0);
        EXPECT_EQ(narrow, "012\xC3\xA9");

        // Allocations are refused from here on. The three-letter string can still be built, but
        // the longer text has to grow the storage, so it must report OutOfMemory and keep the old
        // content.
        allocator.FailAll(true);
        u16string_t grows(u"abc", &allocator);
        const std::string longer = "a text that no longer fits inline";
        EXPECT_EQ(oxa::Utf8ToUtf16Converter::AppendTo(longer.data(), longer.data() + longer.size(), grows),
                  oxa::result::OutOfMemory);
        EXPECT_EQ(grows.str(), u"abc");
        allocator.FailAll(false);
    }
    EXPECT_TRUE(allocator.balanced());
}

TEST(Utf32ToUtf16, RejectsValuesAboveTheLastCodePoint) {
    EXPECT_EQ(u16string_t::FromWideString(L"a\U0001F600").str(), u"a\xD83D\xDE00");
    EXPECT_THROW(u16string_t::FromWideString(std::wstring(1, static_cast<wchar_t>(0x110000))), std::bad_cast);

    char16_t buffer[4];
    EXPECT_EQ(oxa::Utf32ToUtf16Converter::Convert(L"ab\U0001F600", buffer, 5), 0);
    // The capacity includes the closing zero, so abc exactly fills four units.
    EXPECT_EQ(oxa::Utf32ToUtf16Converter::Convert(L"abc", buffer, 4), 0);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    // A surrogate pair is not split: after ab and the closing zero only one place is left, so
    // neither half is written and the text ends at ab.
    EXPECT_EQ(oxa::Utf32ToUtf16Converter::Convert(L"ab\U0001F600", buffer, 4), oxa::result::OutOfMemory);
    EXPECT_EQ(std::u16string(buffer), u"ab");
    const wchar_t too_big[] = {L'x', static_cast<wchar_t>(0x110000), 0};
    // What was converted before the rejected value stays in the buffer, closed with a zero.
    EXPECT_EQ(oxa::Utf32ToUtf16Converter::Convert(too_big, buffer, 4), oxa::result::InvalidArgument);
    EXPECT_EQ(std::u16string(buffer), u"x");
}

TEST(Utf32ToUtf8, LongFormsRejectionsAndCapacity) {
    struct Case {
        std::vector<uint32_t> in;
        std::string out;  // empty: result 0
    };
    // 0x200000 is the first value that needs five bytes and 0x7FFFFFFF the last that fits in six.
    // A lone surrogate, a value above that limit and empty input all give 0.
    const Case cases[] = {
        {{0x41, 0x7FF, 0xFFFF}, "A\xDF\xBF\xEF\xBF\xBF"},
        {{0x1F600}, "\xF0\x9F\x98\x80"},
        {{0x200000}, "\xF8\x88\x80\x80\x80"},
        {{0x7FFFFFFF}, "\xFD\xBF\xBF\xBF\xBF\xBF"},
        {{0x41, 0xD800}, ""},
        {{0x80000000u}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        char buffer[16] = {};
        const size_t n = oxa::Utf32ToUtf8Converter::Convert(c.in.data(), c.in.size(), buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, n), c.out) << c.in.size();
        // Measuring with a null target must agree with the real conversion, rejected cases
        // included.
        EXPECT_EQ(oxa::Utf32ToUtf8Converter::Convert(c.in.data(), c.in.size(), nullptr, 0), c.out.size());
    }
    const uint32_t two[] = {0x41, 0x20AC};
    char exact[4] = {};
    // 0x41 takes one byte and 0x20AC three. Three places therefore fail as a whole with 0, and
    // four are enough because no terminator is added.
    EXPECT_EQ(oxa::Utf32ToUtf8Converter::Convert(two, 2, exact, 3), 0u);
    EXPECT_EQ(oxa::Utf32ToUtf8Converter::Convert(two, 2, exact, 4), 4u);
    EXPECT_EQ(std::string(exact, 4), "A\xE2\x82\xAC");
}

TEST(LocaleConversion, CLocaleRejectsWhatItCannotEncode) {
    LocaleScope c("C");
    ASSERT_TRUE(c.ok());
    const std::u16string e = u"caf\x00E9";
    oxa::string_t out("keep");
    // The C locale has no encoding for 0x00E9, and the failure must not leave the convertible
    // part, caf, behind in the target.
    EXPECT_EQ(oxa::Utf16ToLocaleConverter::Convert(e.data(), e.data() + e.size(), out), oxa::result::InvalidArgument);
    EXPECT_EQ(out.str(), "keep");

    std::ostringstream stream;
    oxa::AppendU16StringToStream(stream, u16string_t(e.c_str()));
    // The stream likewise gets nothing, not even the part before the bad character, and no
    // exception is expected.
    EXPECT_EQ(stream.str(), "");
    oxa::AppendU16StringToStream(stream, u16string_t(u"plain"));
    EXPECT_EQ(stream.str(), "plain");

    EXPECT_THROW(u16string_t::FromLocaleCString("caf\xC3\xA9"), std::bad_cast);
    // A zero byte is one zero character without asking the locale.
    const char with_zero[] = {'a', 0, 'b'};
    u16string_t wide;
    ASSERT_EQ(oxa::MultibyteToUtf16Converter::AppendTo(with_zero, with_zero + 3, wide), 0);
    EXPECT_EQ(wide.str(), std::u16string(u"a\0b", 3));
}

TEST(LocaleConversion, Utf8LocaleDecodesAndEncodes) {
    LocaleScope utf8("C.utf8");
    ASSERT_TRUE(utf8.ok());
    // The four-byte character is one character to the locale but two units in UTF-16, so it must
    // be split into a pair here and joined again in the encoding check below.
    EXPECT_EQ(u16string_t::FromLocaleCString("caf\xC3\xA9 \xF0\x9F\x98\x80").str(), u"caf\x00E9 \xD83D\xDE00");
    EXPECT_EQ(u16string_t::FromLocaleStdString(std::string("x\xC3\xA9")).str(), u"x\x00E9");
    EXPECT_EQ(u16string_t::FromLocaleText(oxa::string_t("abc")).str(), u"abc");
    EXPECT_EQ(u16string_t::FromLocaleText("lit").str(), u"lit");
    // A null pointer is accepted and gives an empty string.
    EXPECT_TRUE(u16string_t::FromLocaleCString(nullptr).empty());
    EXPECT_THROW(u16string_t::FromLocaleCString("\xE2\x82"), std::bad_cast);  // incomplete

    const std::u16string e = u"\x00E9\xD83D\xDE00";
    oxa::string_t out;
    ASSERT_EQ(oxa::Utf16ToLocaleConverter::Convert(e.data(), e.data() + e.size(), out), 0);
    EXPECT_EQ(out.str(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Appenders, CopyPlainly) {
    u16string_t target(u"abcdef");
    // The source range lies inside the target itself: bc is read from abcdef and written at offset
    // 4 over ef, so the result is right only if the source is still intact when it is copied.
    ASSERT_EQ(oxa::Utf16ToU16StringAppender::Append(target.begin() + 1, target.begin() + 3, target, 4), 0);
    EXPECT_EQ(target.str(), u"abcdbc");
    oxa::string_t narrow("xy");
    ASSERT_EQ(oxa::NarrowCopyAppender::Append("z", narrow), 0);
    // Null counts as nothing to append and still succeeds, which is why the z from the call before
    // is the last character.
    ASSERT_EQ(oxa::NarrowCopyAppender::Append(nullptr, narrow), 0);
    EXPECT_EQ(narrow.str(), "xyz");
    // The size must come from the std::string and not from a search for the terminator, which
    // would stop at 1.
    EXPECT_EQ(oxa::string_t::FromStdString(std::string("a\0b", 3)).size(), 3u);
}

}  // namespace
