/*
 * Compares the character-set tables with results known from elsewhere: Python's codecs for case
 * mapping, fixed values for chosen bytes, and the set itself after a trip through storage.
 * BuildBuiltIn has to fill a set before Save can write it; Open and OpenCopy then load the header
 * at kSection and the tables in the sections after it. CaseTable turns a mapping into one 256-byte
 * string, so that a whole table is compared in one step.
 */
#include "CharSet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LingCodes.h"
#include "ling_test_support.h"

namespace {

constexpr uint32_t kSection = 0x15a0220;

std::string CaseTable(const CCharSet& set, bool upper) {
    std::string out(256, '\0');
    for (int b = 0; b < 256; ++b) {
        out[static_cast<size_t>(b)] = static_cast<char>(upper ? set.Upper(static_cast<uint8_t>(b))
                                                              : set.Lower(static_cast<uint8_t>(b)));
    }
    return out;
}

TEST(CharSet, CaseTablesMatchPythonCodecs) {
    // Prints 1024 bytes: upper then lower for cp1251, then the same for cp1252. A byte that cannot
    // be decoded, or whose result is not a single byte of the code page, maps to itself: 0xDF in
    // cp1252 would become the two letters SS, so it stays 0xDF.
    const std::string expected = lingtest::Python(
        "import sys\n"
        "def table(cp, fn):\n"
        "    out = bytearray()\n"
        "    for b in range(256):\n"
        "        r = b\n"
        "        try:\n"
        "            t = getattr(bytes([b]).decode(cp), fn)().encode(cp)\n"
        "            if len(t) == 1: r = t[0]\n"
        "        except UnicodeError: pass\n"
        "        out.append(r)\n"
        "    return bytes(out)\n"
        "for cp in ('cp1251', 'cp1252'):\n"
        "    sys.stdout.buffer.write(table(cp, 'upper') + table(cp, 'lower'))\n");
    ASSERT_EQ(expected.size(), 1024u);
    for (const int lcid : {1049, 1031, 1033, 1034, 1036}) {
        CCharSetFS set(vex_default_allocator(), nullptr);
        ASSERT_EQ(set.BuildBuiltIn(lcid, true, false), 0);
        // Russian takes the first 512 bytes; the other languages share the cp1252 half, with upper
        // at 512 and lower at 768.
        const size_t at = lcid == 1049 ? 0 : 512;
        EXPECT_EQ(CaseTable(set, true), expected.substr(at, 256)) << lcid;
        EXPECT_EQ(CaseTable(set, false), expected.substr(at + 256, 256)) << lcid;
        EXPECT_EQ(set.code_page(), lcid == 1049 ? 4 : 5);
    }
}

TEST(CharSet, BuiltInContentAndCharsetMode) {
    CCharSetFS set(vex_default_allocator(), nullptr);
    EXPECT_EQ(set.BuildBuiltIn(1032, true, false), -1);
    EXPECT_EQ(set.language(), CCharSet::kNoLanguage);
    ASSERT_EQ(set.BuildBuiltIn(1049, false, false), 0);
    EXPECT_EQ(set.SetCharsetMode(1), -1);  // needs an owned copy
    ASSERT_EQ(set.BuildBuiltIn(1049, true, false), 0);
    EXPECT_EQ(set.Class(0xA8), 0x50001u);
    // 0xB8 is ё in windows-1251. It folds to е, 0xE5, while its key is 1 * 256 + 0xE6, so the
    // key's low byte is neither the byte itself nor its fold.
    EXPECT_EQ(set.Fold(0xB8), 0xE5);
    EXPECT_EQ(set.Key(0xB8), 0x1E6);
    EXPECT_EQ(set.Key(0xC6), 0x1C6);
    EXPECT_EQ(set.Allowed('a'), 0);
    // Read before the mode changes: mode 1 takes bit 0x40000 away from the apostrophe, which turns
    // 0x40010 into 0x10.
    EXPECT_EQ(set.Class(0x27), 0x40010u);
    ASSERT_EQ(set.SetCharsetMode(1), 0);
    EXPECT_EQ(set.Class(0x27), 0x10u);
    EXPECT_EQ(set.Allowed(0x92), 0);
    EXPECT_EQ(set.mode(), 1u);
    ASSERT_EQ(set.BuildBuiltIn(1031, true, false), 0);
    // A key here is a group number times 256 plus the byte. 'Z' gives 1114, 0xDF gives 1759 and
    // 'z' gives 2170, so as numbers they sort in that order.
    EXPECT_EQ(set.Key(0xDF), 6 * 256 + 0xDF);
    EXPECT_EQ(set.Key('Z'), 4 * 256 + 'Z');
    EXPECT_EQ(set.Key('z'), 8 * 256 + 'z');
    EXPECT_EQ(set.Allowed(0xFC), 1);
    EXPECT_EQ(set.Class(0xAD), 0x340010u);
}

TEST(CharSet, SaveOpenAndOpenCopyRoundTrip) {
    for (const bool big_endian : {false, true}) {
        lingtest::Base base;
        CCharSetFS built(vex_default_allocator(), nullptr);
        ASSERT_EQ(built.BuildBuiltIn(1031, true, false), 0);
        ASSERT_EQ(built.SetCharsetMode(1), 0);
        ASSERT_EQ(built.Save(base, kSection, big_endian), 0);
        const std::string classes = base.Get(kSection + 1);
        ASSERT_EQ(classes.size(), 1024u);
        uint32_t word;
        // The classes are four bytes wide, so the one for 0xC4 starts at 4 * 196 = 784. Saved in
        // the other byte order, 0x40001 reads here as 0x01000400.
        std::memcpy(&word, classes.data() + 4 * 0xC4, 4);
        EXPECT_EQ(word, big_endian ? __builtin_bswap32(0x40001u) : 0x40001u);
        EXPECT_EQ(base.Get(kSection).size(), 36u);
        fstorage* stored = base.Reopen();
        CCharSetFS mapped(vex_default_allocator(), nullptr), copied(vex_default_allocator(), nullptr);
        ASSERT_EQ(mapped.Open(stored, kSection), 0);
        ASSERT_EQ(copied.OpenCopy(stored, kSection), 0);
        for (const CCharSet* set : {static_cast<const CCharSet*>(&mapped), static_cast<const CCharSet*>(&copied)}) {
            EXPECT_EQ(set->language(), 1031);
            EXPECT_EQ(set->code_page(), 5);
            EXPECT_EQ(set->mode(), 1u);
            for (int b = 0; b < 256; ++b) {
                const auto c = static_cast<uint8_t>(b);
                ASSERT_EQ(set->Class(c), built.Class(c)) << b;
                ASSERT_EQ(set->Key(c), built.Key(c)) << b;
                ASSERT_EQ(set->Upper(c), built.Upper(c));
                ASSERT_EQ(set->Lower(c), built.Lower(c));
                ASSERT_EQ(set->Fold(c), built.Fold(c));
                ASSERT_EQ(set->Allowed(c), built.Allowed(c));
            }
        }
    }
}

TEST(CharSet, BrokenStoredSets) {
    lingtest::Base base;
    CCharSetFS built(vex_default_allocator(), nullptr);
    ASSERT_EQ(built.BuildBuiltIn(1033, true, false), 0);
    ASSERT_EQ(built.Save(base, kSection, false), 0);
    const std::string header = base.Get(kSection);
    CCharSetFS set(vex_default_allocator(), nullptr);

    base.Put(kSection, header.substr(0, 35));
    EXPECT_EQ(set.Open(base, kSection), LP_NO_SECTION);
    std::string wrong = header;
    wrong[3] ^= 1;
    base.Put(kSection, wrong);
    EXPECT_EQ(set.Open(base, kSection), LP_BAD_FORMAT);
    EXPECT_EQ(set.OpenCopy(base, kSection), LP_BAD_FORMAT);
    // Byte-swapped: version read from word 3 instead of word 1.
    std::string swapped = header;
    swapped[7] = 7;
    // This bit in header word 5 marks the section as byte-swapped, and then the 7 put into word 1
    // no longer matters. The class table was saved unswapped, so turning its words round on
    // reading gives 0x81000400 for 'A' instead of 0x40081.
    swapped[22] = static_cast<char>(0x80);
    base.Put(kSection, swapped);
    ASSERT_EQ(set.Open(base, kSection), 0);
    EXPECT_EQ(set.Class('A'), __builtin_bswap32(0x40081u));

    base.Put(kSection, header);
    base.Put(kSection + 6, std::string(511, '\0'));
    EXPECT_EQ(set.Open(base, kSection), LP_NO_SECTION);
    // The failed Open also clears what the successful one before it had loaded.
    EXPECT_EQ(set.language(), CCharSet::kNoLanguage);
    EXPECT_EQ(set.OpenCopy(base, kSection), LP_NO_SECTION);
    EXPECT_EQ(set.Open(nullptr, kSection), LP_BAD_ARGUMENT);

    CCharSetFS empty(vex_default_allocator(), nullptr);
    lingtest::Base other;
    EXPECT_EQ(empty.Save(other, kSection, false), LP_WRONG_STATE);
    EXPECT_EQ(other.Get(kSection), "<missing>");
}

TEST(CharSet, CharCodeAndToUpper) {
    CCharSetFS set(vex_default_allocator(), nullptr);
    ASSERT_EQ(set.BuildBuiltIn(1049, true, true), 0);
    // The last BuildBuiltIn argument selects UTF-8 input: two bytes make one letter, answered as
    // its windows-1251 code. Without it a single byte is its own code.
    EXPECT_EQ(set.GetCharCode("\xD0\xB6"), 0xE6);  // U+0436
    ASSERT_EQ(set.BuildBuiltIn(1033, true, false), 0);
    char text[] = "hello";
    set.ToUpper(text, 3);
    EXPECT_STREQ(text, "HELlo");
    EXPECT_EQ(set.GetCharCode("\xE9"), 0xE9);
}

}  // namespace
