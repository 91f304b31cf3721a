/*
 * Exercises the character-level and whole-string UTF-8 calls of iface_, which TranscodeTest
 * provides. Input is mostly written as byte escapes so that cut, overlong and surrogate sequences
 * can stand beside well-formed ones. Most tests walk a table of inputs and expected answers; a few
 * direct checks cover null pointers, explicit lengths and cut text. Decoding and encoding work on
 * 16-bit units, which explains the expected values above U+FFFF.
 */
#include <string.h>

#include "transcode_fixture.h"

namespace transcode_test {
namespace {

using CharacterTest = TranscodeTest;

// The length is read from the lead byte alone, so "\xfc" reports 6 although only a NUL follows; a
// caller must check that those bytes exist before stepping over them. Decoding does check them and
// answers 0xFFFF when the sequence is ill-formed. For "\xd0\x81" the value is 0x10 << 6 | 0x01 =
// 0x401.
TEST_F(CharacterTest, LeadLengthsAndDecoding) {
    struct Case {
        const char* text;
        int length;
        int value;
    };
    const Case cases[] = {
        {"A", 1, 0x41},
        {"\x80", 1, 0xFFFF},
        {"\xc0", 2, 0xFFFF},              // lone lead byte
        {"\xc0\x80", 2, 0xFFFF},          // overlong
        {"\xd0\x81", 2, 0x401},           // Ё
        {"\xe2\x82\xac", 3, 0x20AC},      // €
        {"\xed\xa0\x80", 3, 0xFFFF},      // surrogate
        {"\xf0\x9f\x98\x80", 4, 0xF600},  // U+1F600 cut to 16 bits
        {"\xf8\x88\x80\x80\x80", 5, 0xFFFF},
        {"\xfc", 6, 0xFFFF},
        {"\xfe", 1, 0xFFFF},
        {"\xff", 1, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(iface_->Utf8CharLength(c.text), c.length);
        EXPECT_EQ(iface_->Utf8DecodeChar(c.text), c.value);
    }
}

TEST_F(CharacterTest, Classes) {
    // One bit per predicate lets a row state the full set of answers, so a wrong yes fails just
    // like a wrong no. A mismatch prints as a sum: "7" expects 4 + 32 + 128 + 256 + 512 = 932.
    constexpr unsigned kUpper = 1u << 0;
    constexpr unsigned kLower = 1u << 1;
    constexpr unsigned kDigit = 1u << 2;
    constexpr unsigned kPunct = 1u << 3;
    constexpr unsigned kControl = 1u << 4;
    constexpr unsigned kHex = 1u << 5;
    constexpr unsigned kAlpha = 1u << 6;
    constexpr unsigned kAlnum = 1u << 7;
    constexpr unsigned kGraph = 1u << 8;
    constexpr unsigned kPrint = 1u << 9;
    constexpr unsigned kSpace = 1u << 10;
    constexpr unsigned kCyrillic = 1u << 11;
    constexpr unsigned kNonLatin = 1u << 12;
    struct Case {
        const char* text;
        unsigned classes;
    };
    // Neighbouring rows fix the edges of the classes. U+0523 is Cyrillic and non-Latin while
    // U+0524 is neither, and a private use character is graphic but not printable.
    const Case cases[] = {
        {"A", kUpper | kHex | kAlpha | kAlnum | kGraph | kPrint},
        {"g", kLower | kAlpha | kAlnum | kGraph | kPrint},
        {"7", kDigit | kHex | kAlnum | kGraph | kPrint},
        {"!", kPunct | kGraph | kPrint},
        {"+", kPunct | kGraph | kPrint},
        {"\t", kControl | kSpace},
        {"\x1c", kControl | kSpace},
        {" ", kSpace | kPrint},
        {"\xc2\x85", kControl | kSpace},                                          // U+0085
        {"\xe2\x80\xa8", kControl | kSpace | kPrint},                             // line separator
        {"\xef\xbc\xa1", kUpper | kHex | kAlpha | kAlnum | kGraph | kPrint | kNonLatin},  // fullwidth A
        {"\xd0\x80", kUpper | kAlpha | kAlnum | kGraph | kPrint | kCyrillic | kNonLatin},  // U+0400
        {"\xd4\xa3", kLower | kAlpha | kAlnum | kGraph | kPrint | kCyrillic | kNonLatin},  // U+0523
        {"\xd4\xa4", kUpper | kAlpha | kAlnum | kGraph | kPrint},  // U+0524
        {"\xd4\xb1", kUpper | kAlpha | kAlnum | kGraph | kPrint | kNonLatin},      // Armenian U+0531
        {"\xce\xbb", kLower | kAlpha | kAlnum | kGraph | kPrint | kNonLatin},      // Greek λ
        {"\xd9\xa3", kDigit | kHex | kAlnum | kGraph | kPrint},                    // Arabic-Indic 3
        {"\xe2\x82\xac", kPunct | kGraph | kPrint},                                // €
        {"\xee\x80\x80", kGraph},                                                  // private use
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned got = 0;
        // Only zero or non-zero counts here, so the predicates need not return exactly 1.
        got |= iface_->Utf8IsUpper(c.text) ? kUpper : 0;
        got |= iface_->Utf8IsLower(c.text) ? kLower : 0;
        got |= iface_->Utf8IsDigit(c.text) ? kDigit : 0;
        got |= iface_->Utf8IsPunctOrSymbol(c.text) ? kPunct : 0;
        got |= iface_->Utf8IsControl(c.text) ? kControl : 0;
        got |= iface_->Utf8IsHexDigit(c.text) ? kHex : 0;
        got |= iface_->Utf8IsAlpha(c.text) ? kAlpha : 0;
        got |= iface_->Utf8IsAlnum(c.text) ? kAlnum : 0;
        got |= iface_->Utf8IsGraph(c.text) ? kGraph : 0;
        got |= iface_->Utf8IsPrint(c.text) ? kPrint : 0;
        got |= iface_->Utf8IsSpace(c.text) ? kSpace : 0;
        got |= iface_->Utf8IsCyrillic(c.text) ? kCyrillic : 0;
        got |= iface_->Utf8IsNonLatinLetter(c.text) ? kNonLatin : 0;
        EXPECT_EQ(got, c.classes);
    }
    // The second argument counts bytes, not characters: three Latin letters and one two-byte
    // letter make 5.
    EXPECT_EQ(iface_->Utf8HasNonLatinLetter("abc\xd0\x96", 5), 1);
    EXPECT_EQ(iface_->Utf8HasNonLatinLetter("abc\xd0\x96", 4), 0);  // the letter is cut off
    EXPECT_EQ(iface_->Utf8HasNonLatinLetter(nullptr, 4), 0);
}

TEST_F(CharacterTest, EncodeCountAndSkip) {
    // The buffer starts uninitialised, so the string comparisons below hold only because the
    // encoder writes a terminator after the bytes it counts.
    char buffer[5];
    EXPECT_EQ(iface_->Utf8EncodeChar(buffer, 0x401), 2);
    EXPECT_STREQ(buffer, "\xd0\x81");
    EXPECT_EQ(iface_->Utf8EncodeChar(buffer, 0x1F600), 3);  // taken as the unit 0xF600
    EXPECT_STREQ(buffer, "\xef\x98\x80");
    // A lone surrogate has no UTF-8 form, and a length of 0 reports that.
    EXPECT_EQ(iface_->Utf8EncodeChar(buffer, 0xD800), 0);

    const auto* text = reinterpret_cast<const unsigned char*>("a\xd0\xb1\xd0");
    // The four bytes are "a", a two-byte letter and a lone lead byte, which is not counted.
    EXPECT_EQ(iface_->Utf8CountChars(text, 4), 2u);
    const auto* abc = reinterpret_cast<const unsigned char*>("abc");
    // Asking for more characters than there are gives null, while asking for exactly all of them
    // gives the end pointer.
    EXPECT_EQ(iface_->Utf8SkipChars(abc, 3, 4), nullptr);
    EXPECT_EQ(iface_->Utf8SkipChars(abc, 3, 3), abc + 3);
    // The skip trusts the lead byte: the third character starts at offset 3 and claims two bytes,
    // so the result is offset 5, past the 4-byte end. Compare the result with the end before
    // reading from it.
    EXPECT_EQ(iface_->Utf8SkipChars(text, 4, 3), text + 5);  // the last one was cut
}

// The mapping overwrites the character in place, so it is done only when the new form has as many
// bytes as the old one; otherwise the text stays as it was and 0 is returned.
TEST_F(CharacterTest, CaseMapping) {
    struct Case {
        const char* text;
        bool upper;
        int changed;
        const char* result;
    };
    const Case cases[] = {
        {"\xd0\x81", false, 1, "\xd1\x91"},  // Ё → ё
        {"A", false, 1, "a"},
        {"a", false, 0, "a"},
        {"\xc4\xb0", false, 0, "\xc4\xb0"},  // İ: its lower case has another length
        {"\xd1\x8f", true, 1, "\xd0\xaf"},   // я → Я
        {"\xff", true, 0, "\xff"},
        {"\xf0\x90\x90\xa8", true, 0, "\xf0\x90\x90\xa8"},  // supplementary: two units
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[8] = {};
        // The call writes into its argument, so it gets a copy instead of the string literal. The
        // longest row is 4 bytes plus the terminator.
        strcpy(buffer, c.text);
        EXPECT_EQ(c.upper ? iface_->Utf8CharToUpper(buffer) : iface_->Utf8CharToLower(buffer), c.changed);
        EXPECT_STREQ(buffer, c.result);
    }
}

TEST_F(CharacterTest, WholeStringCase) {
    struct Case {
        std::string source;
        size_t capacity;
        const char* replacement;
        bool upper;
        size_t needed;
        std::string written;
    };
    // The returned size covers the whole result even when the buffer is too small, and writing
    // stops at a character boundary. With 5 bytes of room two Cyrillic letters take 4 and the
    // third would need 6, so only "пр" is written. Without a replacement, ill-formed bytes are
    // copied unchanged.
    const Case cases[] = {
        {"ПРИВЕТ", 5, nullptr, false, 12, "пр"},
        {"ПРИВЕТ", 12, nullptr, false, 12, "привет"},
        {"A\xff" "B", 8, nullptr, false, 3, "a\xff" "b"},
        {"A\xff" "B", 8, "?", false, 3, "a?b"},
        {"straße ǅ", 32, nullptr, true, 10, "STRAßE Ǆ"},  // simple mappings only
        {"a\xe0\x80\x80z", 16, "?", true, 5, "A???Z"},  // three maximal ill-formed subsequences
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // The filler byte makes a write past the result visible, including a terminator, which
        // these calls do not add.
        std::string buffer(c.capacity, '\x01');
        const size_t needed = c.upper ? iface_->Utf8ToUpper(c.source.data(), c.source.size(), buffer.data(), c.capacity,
                                                            c.replacement)
                                      : iface_->Utf8ToLower(c.source.data(), c.source.size(), buffer.data(), c.capacity,
                                                            c.replacement);
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(buffer.substr(0, c.written.size()), c.written);
        if (c.written.size() < c.capacity) {
            EXPECT_EQ(buffer[c.written.size()], '\x01');  // nothing past what fits
        }
    }
    // A null output only measures, whatever capacity is passed; a null source measures as 0.
    EXPECT_EQ(iface_->Utf8ToLower("ABC", 3, nullptr, 10, nullptr), 3u);
    EXPECT_EQ(iface_->Utf8ToLower(nullptr, 3, nullptr, 0, nullptr), 0u);
}

}  // namespace
}  // namespace transcode_test
