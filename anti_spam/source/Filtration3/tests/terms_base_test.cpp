/*
 * Tests the saved terms base from both sides: a writer takes terms with attributes and saves them
 * as numbered sections, and a read-only base opens those sections and lists the terms again. One
 * lemmatiser serves both sides, because the stored words are ids that it gave out. The tests check
 * the saved bytes directly, compare listed terms with the added ones, and reopen files with one
 * section spoiled. They also cover linked terms, the ban on export and the smaller transfer form.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "FltCommon.h"
#include "terms_test_support.h"

namespace {

using termstest::Attr;

class TermsBaseTest : public ::testing::Test {
protected:
    // Categories cycle through 1, 2, 3 with a third attribute of 3, 6, 9, so a term that comes
    // back in the wrong place shows. The order of the list matters, as it decides the ids: "cheap
    // pills" is 1.
    std::vector<std::pair<TermAttributes, std::string>> TwentyTerms() {
        std::vector<std::pair<TermAttributes, std::string>> terms;
        const char* texts[] = {"cheap pills", "free money", "viagra", "act now", "click here", "limited offer",
                               "buy cheap pills", "winner", "prize", "claim your prize", "lottery", "casino bonus",
                               "casino", "bonus", "urgent reply", "bank account", "wire transfer", "money back",
                               "risk free", "no obligation"};
        uint16_t category = 1;
        for (const char* t : texts) {
            terms.push_back({Attr(category, 0x0F30, static_cast<uint8_t>(category * 3)), t});
            category = static_cast<uint16_t>(category % 3 + 1);
        }
        return terms;
    }

    vextest::CountingAllocator allocator;
    vextest::TestLemmatiser lemmatiser;
    vextest::TempDir dir;
};

TEST_F(TermsBaseTest, SavedHeaderAndSkipTable) {
    int saved = -1;
    const auto results = termstest::BuildBase(allocator, &lemmatiser, dir / "t.fs", TwentyTerms(), 0, &saved);
    ASSERT_EQ(saved, 0);
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 20);
    termstest::Storage in(allocator, dir / "t.fs", false);
    const auto header = in.Section(0x1400020);
    ASSERT_EQ(header.size(), 192u);
    // Read one byte at a time, this pins the little-endian order of the magic number 0x67AD01B5 in
    // the file, whatever machine runs the test.
    EXPECT_EQ(header[0], 0xB5);
    EXPECT_EQ(header[1], 0x01);
    EXPECT_EQ(header[2], 0xAD);
    EXPECT_EQ(header[3], 0x67);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(flt::LoadLe32(header.data() + 4 + 4 * i), 1u);
    }
    EXPECT_GT(flt::LoadLe64(header.data() + 160), 0u);
    // Both counts are 20 because no word here has a second lemma. The first would grow with stored
    // variants, the second would not.
    EXPECT_EQ(flt::LoadLe64(header.data() + 176), 20u);
    EXPECT_EQ(flt::LoadLe64(header.data() + 184), 20u);
    const auto skip = in.Section(0x1400025);
    ASSERT_EQ(skip.size(), 256u);
    // The table has one byte per character code, and bit 0 marks the codes to skip. A space is
    // skipped, an exclamation mark is not.
    EXPECT_EQ(std::count_if(skip.begin(), skip.end(), [](uint8_t b) { return (b & 1) != 0; }), 80);
    EXPECT_EQ(skip[0x20] & 1, 1);
    EXPECT_EQ(skip[0x21] & 1, 0);
    EXPECT_EQ(skip[0xBB] & 1, 1);
}

TEST_F(TermsBaseTest, ReadOnlyEnumerationGivesTheAddedTerms) {
    auto terms = TwentyTerms();
    lemmatiser.Define("saw", {0x3003FFF0, 0x4003FFF0});  // two lemmas: a second variant is stored
    terms.push_back({Attr(2), "saw it"});
    termstest::BuildBase(allocator, &lemmatiser, dir / "t.fs", terms);
    termstest::Storage in(allocator, dir / "t.fs", false);
    FltTermsBaseRO ro(allocator);
    ASSERT_EQ(ro.Open(&lemmatiser, in.get()), 0);
    EXPECT_EQ(ro.state, 1u);
    // 21 terms were added, and "saw it" is stored twice because of its two lemmas. Enumeration
    // hides that and gives 21 terms back.
    EXPECT_EQ(ro.header.termCount, 22u);
    std::vector<termstest::EnumeratedTerm> seen;
    ASSERT_EQ(ro.EnumTerms(termstest::Collect, &seen, false, false), 0);
    ASSERT_EQ(seen.size(), terms.size());
    for (size_t i = 0; i < terms.size(); ++i) {
        EXPECT_EQ(seen[i].text, terms[i].second);
        EXPECT_EQ(std::memcmp(&seen[i].attributes, &terms[i].first, 8), 0) << i;
    }
    EXPECT_EQ(ro.EnumTerms(nullptr, nullptr, false, false), CF_ERR_INVALID_ARG);
}

TEST_F(TermsBaseTest, LinkedTermShowsItsTargetsWords) {
    // The same words in one category with a morphology rule "any" and caps "any": the second is
    // stored as a link to the first.
    termstest::BuildBase(allocator, &lemmatiser, dir / "t.fs",
                         {{Attr(1, 0x0F30, 10), "casino bonus"}, {Attr(1, 0x1F30, 10), "Casino Bonus"}});
    termstest::Storage in(allocator, dir / "t.fs", false);
    FltTermsBaseRO ro(allocator);
    ASSERT_EQ(ro.Open(&lemmatiser, in.get()), 0);
    // The first term takes a four-byte count, a 12-byte header and two four-byte words, so the
    // second starts 24 bytes in. Its id and flags are in the four bytes after the count.
    const uint8_t* second = ro.terms + 24;
    ASSERT_NE(flt::LoadLe32(second + 4) & TERM_LINKED, 0u);
    std::vector<termstest::EnumeratedTerm> seen;
    ASSERT_EQ(ro.EnumTerms(termstest::Collect, &seen, false, false), 0);
    ASSERT_EQ(seen.size(), 2u);
    // The text comes from the words of the first term, so the capitals of the second as it was
    // added are not seen.
    EXPECT_EQ(seen[1].text, "casino bonus");
}

TEST_F(TermsBaseTest, OpenErrors) {
    termstest::BuildBase(allocator, &lemmatiser, dir / "t.fs", TwentyTerms());
    const auto sections = termstest::ReadSections(allocator, dir / "t.fs", termstest::kTermSections);
    struct Case {
        const char* name;
        void (*mutate)(std::map<uint32_t, std::vector<uint8_t>>&);
        int expected;
    };
    // Sections that are missing or of the wrong size give a storage error, while a header of the
    // right size with a wrong magic number or version gives a format error.
    const Case cases[] = {
        {"header of 191 bytes", [](auto& s) { s[0x1400020].resize(191); }, CF_ERR_FSTORAGE},
        {"magic byte-swapped", [](auto& s) { flt::StoreLe32(s[0x1400020].data(), 0xB501AD67); }, CF_ERR_FORMAT},
        {"version part 1 of 2", [](auto& s) { flt::StoreLe32(s[0x1400020].data() + 4, 2); }, CF_ERR_FORMAT},
        {"skip table short", [](auto& s) { s[0x1400025].resize(255); }, CF_ERR_FSTORAGE},
        {"terms section missing", [](auto& s) { s.erase(0x1400024); }, CF_ERR_FSTORAGE},
    };
    for (const Case& c : cases) {
        auto mutated = sections;
        c.mutate(mutated);
        termstest::WriteSections(allocator, dir / "m.fs", mutated);
        termstest::Storage in(allocator, dir / "m.fs", false);
        FltTermsBaseRO ro(allocator);
        EXPECT_EQ(ro.Open(&lemmatiser, in.get()), c.expected) << c.name;
        // A failed open must leave the base in its unopened state, 0.
        EXPECT_EQ(ro.state, 0u) << c.name;
    }
}

TEST_F(TermsBaseTest, ExportDeniedRefusesExportEnumeration) {
    FltTermsBaseWR wr(allocator);
    ASSERT_EQ(wr.Init(nullptr, &lemmatiser), 0);
    const TermAttributes a = Attr(1);
    ASSERT_EQ(wr.Add(&a, "free money"), 0);
    {
        termstest::Storage out(allocator, dir / "t.fs", true);
        // The 8 is the alignment, read back from the header below, and the 1 after it forbids
        // export.
        TermsBaseSaveOptions options{0, 8, 1, 0, 0};
        ASSERT_EQ(wr.PrepareSave(out.get(), &options), 0);
        // A base can be prepared for saving once; the second call is refused even with the same
        // storage and options.
        EXPECT_EQ(wr.PrepareSave(out.get(), &options), CF_ERR_MODE);
    }
    termstest::Storage in(allocator, dir / "t.fs", false);
    FltTermsBaseRO ro(allocator);
    ASSERT_EQ(ro.Open(&lemmatiser, in.get()), 0);
    EXPECT_EQ(ro.header.alignment, 8u);
    std::vector<termstest::EnumeratedTerm> seen;
    // The third argument asks for an export. It is refused before the callback runs for any term,
    // whereas the plain enumeration below still works.
    EXPECT_EQ(ro.EnumTerms(termstest::Collect, &seen, true, false), CF_ERR_PERMISSION);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(ro.EnumTerms(termstest::Collect, &seen, false, false), 0);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(TermsBaseTest, TransferFormCarriesTheTermsAlone) {
    auto terms = TwentyTerms();
    // A word with two lemmas is included so that the comparison at the end also covers a term that
    // the normal form stores in two variants.
    lemmatiser.Define("saw", {0x3003FFF0, 0x4003FFF0});
    terms.push_back({Attr(2), "saw it"});
    termstest::BuildBase(allocator, &lemmatiser, dir / "n.fs", terms);
    int saved = -1;
    termstest::BuildBase(allocator, &lemmatiser, dir / "t.fs", terms, 1, &saved);
    ASSERT_EQ(saved, 0);
    const auto sections = termstest::ReadSections(allocator, dir / "t.fs", termstest::kTermSections);
    // The normal form has more sections, such as the skip table. Of the sections asked for, the
    // transfer form has just the header and the terms.
    ASSERT_EQ(sections.size(), 2u);
    ASSERT_TRUE(sections.count(0x1400020) && sections.count(0x1400024));
    // Records here are packed differently from the normal form: one byte for the number of words,
    // four big-endian bytes whose low 24 bits are the id, then the category.
    const auto& t = sections.at(0x1400024);
    EXPECT_EQ(t[0], 2);                                 // "cheap pills": two words
    EXPECT_EQ(flt::LoadBe32(t.data() + 1) & 0xFFFFFF, 1u);
    EXPECT_EQ(flt::LoadBe16(t.data() + 5), 1u);          // category, big-endian
    EXPECT_EQ(t.size() % 1, 0u);

    std::vector<termstest::EnumeratedTerm> normal, transfer;
    {
        termstest::Storage in(allocator, dir / "n.fs", false);
        FltTermsBaseRO ro(allocator);
        ASSERT_EQ(ro.Open(&lemmatiser, in.get()), 0);
        ASSERT_EQ(ro.EnumTerms(termstest::Collect, &normal, false, false), 0);
    }
    termstest::Storage in(allocator, dir / "t.fs", false);
    FltTermsBaseRO ro(allocator);
    ASSERT_EQ(ro.Open(&lemmatiser, in.get()), 0);
    // State 2 marks a base opened from the transfer form; the normal form gives 1.
    EXPECT_EQ(ro.state, 2u);
    ASSERT_EQ(ro.EnumTerms(termstest::Collect, &transfer, false, false), 0);
    EXPECT_EQ(transfer, normal);
}

TEST_F(TermsBaseTest, FindInIndexOnAnEmptyIndex) {
    uint8_t empty[12] = {};
    // Starts at 9 so that the check for 0 proves the position is written even when nothing is
    // found.
    uint64_t position = 9;
    EXPECT_EQ(FltTermsBaseRO::FindInIndex(empty, 5, &position), nullptr);
    EXPECT_EQ(position, 0u);
}

}  // namespace
