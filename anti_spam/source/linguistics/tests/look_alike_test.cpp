/*
 * Checks how LookAlikeTables rewrites words that mix Latin, Cyrillic and digits of the same shape.
 * DecideConversion first chooses a type, and ConvertWord then applies it, in windows-1251 or in
 * UTF-8. A new object already has the built-in tables, so it can be saved at once; LoadCopy and
 * LoadInPlace replace them with stored ones.
 */
#include "LookAlikeTables.h"

#include <gtest/gtest.h>

#include <string>

#include "LingCodes.h"
#include "ling_test_support.h"

namespace {

// ConvertWord is called for type 0 as well, but its output is then ignored and the word is
// returned as it came. The starting length of 99 must be overwritten by the call for the other
// types to give a sensible string.
std::string Convert(const LookAlikeTables& tables, const std::string& word, bool flag, bool utf8, int* type) {
    *type = tables.DecideConversion(word.c_str(), word.size(), flag ? 1 : 0, flag ? 1 : 0, utf8);
    char out[64];
    size_t length = 99;
    tables.ConvertWord(*type, out, sizeof out, &length, word.c_str(), word.size(), utf8);
    return *type == 0 ? word : std::string(out, length);
}

TEST(LookAlike, DecisionsAndConversions) {
    lingtest::Codepage codepage;
    LookAlikeTables tables(vex_default_allocator(), codepage.context());
    // Words in windows-1251 (8-bit) and their UTF-8 forms.
    const struct {
        const char* utf8;
        // Decides for words that could be either script: "ВЕС", all look-alikes, becomes Latin
        // with the flag and stays as it is without it.
        bool flag;
        // Type 1 rewrites towards Latin, type 2 towards Cyrillic, and 0 leaves the word alone.
        int type;
        const char* converted;
    } cases[] = {
        {"ВЕС", true, 1, "BEC"},     {"ВЕС", false, 0, "ВЕС"},   {"BEC", true, 0, "BEC"},
        {"BEC", false, 0, "BEC"},    {"g00d", false, 1, "gOOd"}, {"ёлка", false, 2, "елка"},
        {"dоg", false, 1, "dog"},    {"дaм", false, 2, "дам"},   {"2024", true, 0, "2024"},
        {"dд", true, 1, "dд"},       {"dд", false, 0, "dд"},
    };
    for (const auto& c : cases) {
        const std::string utf8 = c.utf8;
        // The word is pasted between single quotes in the script, so a new case must not contain a
        // quote or a backslash.
        const std::string cp1251 = lingtest::Python("import sys\nsys.stdout.buffer.write('" + utf8 +
                                                    "'.encode('cp1251'))\n");
        const std::string expected1251 = lingtest::Python("import sys\nsys.stdout.buffer.write('" +
                                                          std::string(c.converted) + "'.encode('cp1251'))\n");
        int type;
        EXPECT_EQ(Convert(tables, cp1251, c.flag, false, &type), expected1251) << c.utf8;
        EXPECT_EQ(type, c.type) << c.utf8;
        EXPECT_EQ(Convert(tables, utf8, c.flag, true, &type), c.converted) << c.utf8 << " in UTF-8";
        EXPECT_EQ(type, c.type) << c.utf8 << " in UTF-8";
    }
}

TEST(LookAlike, ShortOutputAndMissingTables) {
    LookAlikeTables tables(vex_default_allocator(), nullptr);
    char out[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    size_t length = 9;
    // A refused conversion sets the length to 0 and writes just a terminator; the x in out[1]
    // shows that nothing further was touched.
    tables.ConvertWord(1, out, 6, &length, "abc", 3, false);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');
    tables.ConvertWord(3, out, 6, &length, "abc", 3, false);
    EXPECT_EQ(length, 0u);

    lingtest::Base base;
    ASSERT_EQ(tables.Save(base, LookAlikeTables::kBaseId), 0);
    EXPECT_EQ(base.Get(0x15a0012).size(), 256u);
    // 0xC0 is the Cyrillic А in windows-1251 and maps to the Latin A, 0x41.
    EXPECT_EQ(static_cast<uint8_t>(base.Get(0x15a0012)[0xC0]), 0x41);
    // With one section gone, the failed LoadCopy also drops the built-in tables. After that
    // decisions come out as 0 and Save is refused.
    ASSERT_EQ(fstorage_remove_section(base, 0x15a0013), 0);
    EXPECT_EQ(tables.LoadCopy(base, LookAlikeTables::kBaseId), LP_NO_SECTION);
    EXPECT_FALSE(tables.Loaded());
    EXPECT_EQ(tables.DecideConversion("dоg", ~size_t{0}, 1, 1, false), 0);
    EXPECT_EQ(tables.Save(base, LookAlikeTables::kBaseId), LP_WRONG_STATE);
    EXPECT_EQ(tables.LoadInPlace(nullptr, LookAlikeTables::kBaseId), LP_BAD_ARGUMENT);
}

TEST(LookAlike, StoredTablesRoundTrip) {
    lingtest::Base base;
    LookAlikeTables built(vex_default_allocator(), nullptr);
    ASSERT_EQ(built.Save(base, LookAlikeTables::kBaseId), 0);
    fstorage* stored = base.Reopen();
    LookAlikeTables copied(vex_default_allocator(), nullptr), mapped(vex_default_allocator(), nullptr);
    ASSERT_EQ(copied.LoadCopy(stored, LookAlikeTables::kBaseId), 0);
    ASSERT_EQ(mapped.LoadInPlace(stored, LookAlikeTables::kBaseId), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copied.classes()), 256),
              std::string(reinterpret_cast<const char*>(built.classes()), 256));
    int type;
    EXPECT_EQ(Convert(mapped, "g00d", false, false, &type), "gOOd");
    // Dump prints to standard output, so its text has to be captured around the call.
    testing::internal::CaptureStdout();
    mapped.Dump();
    const std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dump.find("RUS UNIQUE CHARS:\n"), 0u);
    EXPECT_NE(dump.find("0 (0x30) -> O (0x4F)\n"), std::string::npos);
}

}  // namespace
