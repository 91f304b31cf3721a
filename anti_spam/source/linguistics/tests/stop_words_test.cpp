/*
 * Checks stop word lists by the value Check returns: 2 for a stop word, 1 for other text that fits
 * the loaded language, 0 for text that does not. Each test builds a character set, loads a list
 * with it, then looks words up. Lists come from built-in data or from a storage section, in
 * single-byte or UTF-8 form.
 */
#include "StopWordList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LingCodes.h"
#include "ling_test_support.h"

namespace {

// The text is pasted between single quotes in a Python program, so a quote or backslash in it
// would change that program.
std::string In1251(const std::string& utf8) {
    return lingtest::Python("import sys\nsys.stdout.buffer.write('" + utf8 + "'.encode('cp1251'))\n");
}

TEST(StopWords, ChecksAgainstTheLanguage) {
    CCharSetFS russian(vex_default_allocator(), nullptr);
    ASSERT_EQ(russian.BuildBuiltIn(1049, true, false), 0);
    StopWordList list(vex_default_allocator());
    // An unloaded list answers with an error instead of 0, so callers can tell it from a word that
    // does not match.
    EXPECT_EQ(list.Check("x", 1), LP_WRONG_STATE);
    ASSERT_EQ(list.LoadBuiltIn(1049, &russian), 0);
    EXPECT_EQ(list.Check(In1251("спам").c_str(), ~size_t{0}), 2);
    EXPECT_EQ(list.Check(In1251("письмо").c_str(), ~size_t{0}), 1);
    EXPECT_EQ(list.Check("spam", 4), 0);
    EXPECT_EQ(list.Check(nullptr, 1), LP_BAD_ARGUMENT);
    EXPECT_EQ(list.Check("", 0), 0);

    CCharSetFS english(vex_default_allocator(), nullptr);
    ASSERT_EQ(english.BuildBuiltIn(1033, true, false), 0);
    // The same object is loaded again, so the English words must replace the Russian ones.
    ASSERT_EQ(list.LoadBuiltIn(1033, &english), 0);
    EXPECT_EQ(list.Check("Hello!", 6), 0);
    EXPECT_EQ(list.Check("don't", 5), 2);
    EXPECT_EQ(list.Check("the", 2), 1);  // "th" is no stop word
    EXPECT_EQ(list.LoadBuiltIn(1032, &english), LP_BAD_ARGUMENT);
    // This set was never built, so a supported language id alone is not enough for a load.
    CCharSetFS empty(vex_default_allocator(), nullptr);
    EXPECT_EQ(list.LoadBuiltIn(1033, &empty), LP_BAD_ARGUMENT);
}

TEST(StopWords, SavedSizeAndStoredLists) {
    CCharSetFS english(vex_default_allocator(), nullptr);
    ASSERT_EQ(english.BuildBuiltIn(1033, true, false), 0);
    StopWordList list(vex_default_allocator());
    ASSERT_EQ(list.LoadBuiltIn(1033, &english), 0);
    lingtest::Base base;
    ASSERT_EQ(list.Save(base, 0x15a0210), 0);
    size_t total = 0;
    // Ids start at 1 without gaps, and the null after the last one ends the loop.
    for (int id = 1; const char* w = list.tree()->GetString(id); ++id) {
        total += std::strlen(w);
    }
    // strlen leaves out terminators, so 87 is what the section holds beyond the words' own
    // letters.
    EXPECT_EQ(base.Get(0x15a0210).size(), total + 87);

    StopWordList stored(vex_default_allocator());
    ASSERT_EQ(stored.LoadStored(base, 0x15a0210, &english), 0);
    EXPECT_EQ(stored.Check("yourself", ~size_t{0}), 2);
    base.Put(0x15a0211, std::string("alpha\0beta", 10));  // the last word ends at the section's end
    ASSERT_EQ(stored.LoadStored(base, 0x15a0211, &english), 0);
    EXPECT_EQ(stored.Check("beta", 4), 2);
    // The second load dropped the first list: "yourself" falls from 2 to 1, an ordinary English
    // word.
    EXPECT_EQ(stored.Check("yourself", ~size_t{0}), 1);
    EXPECT_EQ(stored.LoadStored(base, 0x15a0299, &english), LP_NO_SECTION);
}

TEST(StopWords, Utf8Lists) {
    // Declared before the character sets that use its context, so it is destroyed after them.
    lingtest::Codepage codepage;
    CCharSetFS french(vex_default_allocator(), codepage.context());
    ASSERT_EQ(french.BuildBuiltIn(1036, true, true), 0);
    StopWordList list(vex_default_allocator());
    ASSERT_EQ(list.LoadBuiltIn(1036, &french), 0);
    EXPECT_EQ(list.Check("voilà", ~size_t{0}), 2);
    EXPECT_EQ(list.Check("voil\xE0", ~size_t{0}), 0);  // a Latin-1 byte is no UTF-8 character

    CCharSetFS russian(vex_default_allocator(), codepage.context());
    ASSERT_EQ(russian.BuildBuiltIn(1049, true, true), 0);
    ASSERT_EQ(list.LoadBuiltIn(1049, &russian), 0);
    EXPECT_EQ(list.Check("спасибо", ~size_t{0}), 2);
    EXPECT_EQ(list.Check("spam", ~size_t{0}), 0);
}

// Language detection asks through the hashed lookup; it must count exactly what Check calls stop words.
TEST(StopWords, DetectionLookupAgreesWithCheck) {
    lingtest::Codepage codepage;
    CCharSetFS english(vex_default_allocator(), codepage.context());
    ASSERT_EQ(english.BuildBuiltIn(1033, true, true), 0);
    StopWordList list(vex_default_allocator());
    EXPECT_EQ(list.HoldsStopWord("the", 3, StopWordList::KeyOf("the", 3)), LP_WRONG_STATE);
    ASSERT_EQ(list.LoadBuiltIn(1033, &english), 0);
    const std::string words[] = {"the", "th", "yourself", "don't", "Hello!", "letter", "", std::string("the\0x", 5),
                                 "the!", "спасибо"};
    for (const std::string& w : words) {
        const int check = list.Check(w.data(), w.size());
        // Only 2 maps to 1; both 0 and 1 from Check must come back as 0.
        EXPECT_EQ(list.HoldsStopWord(w.data(), w.size(), StopWordList::KeyOf(w.data(), w.size())), check == 2 ? 1 : 0)
            << w << " checks as " << check;
    }
    EXPECT_EQ(list.HoldsStopWord(nullptr, 1, StopWordList::Key{}), LP_BAD_ARGUMENT);
}

}  // namespace
