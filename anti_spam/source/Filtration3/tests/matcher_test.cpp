/*
 * Runs texts through a read-only terms base and checks which terms and categories the matcher
 * reports. Each test builds a base from a few terms, then sends subject and body through the
 * lemmatiser and hands the processed text to the base, which fills the matcher. The tests cover
 * overlapping terms, skipped characters, the conditions a term sets on place and letter case, and
 * the arithmetic of the scores. Base, matcher and text belong to the fixture, so several matches
 * can run one after another on the same objects.
 */
#include <gtest/gtest.h>

#include <memory>

#include "CategoryCatalogue.h"
#include "FltCommon.h"
#include "FltTermsMatcher.h"
#include "terms_test_support.h"

namespace {

using termstest::Attr;

class MatcherTest : public ::testing::Test {
protected:
    // Call once, before the first match. The storage is kept in the fixture so that it stays open
    // as long as the base opened from it.
    void Build(const std::vector<std::pair<TermAttributes, std::string>>& terms) {
        termstest::BuildBase(allocator, &lemmatiser, dir / "t.fs", terms);
        storage = std::make_unique<termstest::Storage>(allocator, dir / "t.fs", false);
        ASSERT_EQ(ro.Open(&lemmatiser, storage->get()), 0);
    }
    // Gives -1 when the text cannot be processed and otherwise the result of the match. The
    // processed text stays in the fixture, so a test can match it again against another base.
    int Match(const std::string& subject, const std::string& body) {
        LingTextInput input(allocator, 1 << 20);
        input.LoadTexts(subject.data(), subject.size(), body.data(), body.size(), 1);
        if (lemmatiser.Process(input, &text, 0x80000000u) != 0) {
            return -1;
        }
        return ro.Match(&matcher, &text);
    }
    std::vector<uint32_t> FoundIds() {
        std::vector<uint32_t> ids;
        for (int64_t i = 0; i < matcher.terms.size(); ++i) {
            // The 32-bit word at 4 holds the term's number in its low 24 bits and flags above
            // them, so the mask drops the flags. Numbers follow the order in which Build got the
            // terms, starting with 1.
            ids.push_back(flt::LoadLe32(matcher.terms.data()[i].term + 4) & 0xFFFFFF);
        }
        return ids;
    }

    vextest::CountingAllocator allocator;
    vextest::TestLemmatiser lemmatiser;
    vextest::TempDir dir;
    // Declared before the base so that it is destroyed after it.
    std::unique_ptr<termstest::Storage> storage;
    FltTermsBaseRO ro{allocator};
    FltTermsMatcher matcher{allocator};
    LingResult text{allocator};
};

TEST_F(MatcherTest, LongerTermSwallowsTheShorterWhereTheCatalogueSaysSo) {
    Build({{Attr(1), "cheap pills"}, {Attr(1), "pills"}});
    ASSERT_EQ(Match("", "buy cheap pills today"), 0);
    EXPECT_EQ(FoundIds(), std::vector<uint32_t>{1});  // no catalogue: categories count as related

    CategoryCatalogue* catalogue = cf_catalogue_create(allocator, nullptr);
    CategoryInfo info{};
    info.name = "spam";
    cf_catalogue_add_root(catalogue, &info);
    // The first root gets id 1, the category both terms carry. Without the swallow flag the
    // shorter term is now reported beside the longer one.
    matcher.catalogue = catalogue;
    ASSERT_EQ(Match("", "buy cheap pills today"), 0);
    EXPECT_EQ(FoundIds(), (std::vector<uint32_t>{1, 2}));
    catalogue->items[0]->info.flags |= CATEGORY_SWALLOW;
    ASSERT_EQ(Match("", "buy cheap pills today"), 0);
    EXPECT_EQ(FoundIds(), std::vector<uint32_t>{1});
    // The matcher belongs to the fixture and outlives this catalogue, so the pointer is cleared
    // before the catalogue is freed.
    matcher.catalogue = nullptr;
    cf_catalogue_free(catalogue);
}

TEST_F(MatcherTest, SkippedCharactersDoNotBreakATerm) {
    Build({{Attr(1), "free money"}});
    ASSERT_EQ(Match("", "get free, money now"), 0);
    ASSERT_EQ(FoundIds(), std::vector<uint32_t>{1});
    // The length counts words: "free" and "money" make 2, although a comma stands between them.
    EXPECT_EQ(matcher.terms.data()[0].length, 2u);
    EXPECT_EQ(matcher.wordCount, 4u);  // the comma is not counted
}

TEST_F(MatcherTest, AcceptanceRules) {
    Build({{Attr(1, 0x0230), "lottery"}, {Attr(1, 0x0F34), "urgent"}, {Attr(2, 0x0F31), "Prize"}});
    const struct {
        const char* subject;
        const char* body;
        // Expected term numbers in build order: 1 for "lottery", 2 for "urgent", 3 for "Prize".
        std::vector<uint32_t> found;
    } cases[] = {
        {"", "lottery", {}},             // where=subject, found in the body
        {"lottery", "", {1}},
        {"", "urgent", {}},              // caps "all" with a lower-case word
        {"", "URGENT", {2}},
        {"", "prize", {}},               // caps "native": initial capital in the term
        {"", "Prize", {3}},
    };
    for (const auto& c : cases) {
        // Each match replaces the results of the one before, so a case that expects nothing also
        // shows that earlier finds are gone.
        ASSERT_EQ(Match(c.subject, c.body), 0);
        EXPECT_EQ(FoundIds(), c.found) << c.subject << "|" << c.body;
    }
}

TEST_F(MatcherTest, SecondVariantOnTheSameSpanIsDropped) {
    // Gives one word two variants. This comes before Build because the base is built with the same
    // lemmatiser that later reads the text.
    lemmatiser.Define("saw", {0x3003FFF0, 0x4003FFF0});
    Build({{Attr(1), "saw"}});
    lemmatiser.SetLanguages(1033, 1049);
    ASSERT_EQ(Match("", "saw"), 0);
    ASSERT_EQ(matcher.hits.size(), 2);  // both variants were found
    // Both hits cover the same single word, so one is dropped; the flag check below shows that the
    // first variant is the one kept.
    ASSERT_EQ(matcher.terms.size(), 1);
    EXPECT_EQ(flt::LoadLe32(matcher.terms.data()[0].term + 4) & TERM_SECOND_VARIANT, 0u);
}

TEST_F(MatcherTest, FactorsAndScores) {
    EXPECT_DOUBLE_EQ(TextFactor(50), 1.0);
    EXPECT_DOUBLE_EQ(TextFactor(200), 1.25);
    EXPECT_DOUBLE_EQ(TextFactor(10000), 4.0);
    EXPECT_DOUBLE_EQ(LengthFactor(1), 0.7);
    EXPECT_DOUBLE_EQ(OccurrenceFactor(12), 2.5);

    Build({{Attr(1, 0x0F30, 20), "casino"}, {Attr(2, 0x3F30, 10), "bonus"}, {Attr(3), "jackpot"}});
    std::string body;
    for (int i = 0; i < 200; ++i) {
        // Exactly 200 words, with "casino" at position 7 and "bonus" at 9, counted from 0.
        // "jackpot" is left out, so category 3 must not appear.
        body += i == 7 ? "casino " : i == 9 ? "bonus " : "word ";
    }
    ASSERT_EQ(Match("", body), 0);
    const double l = TextFactor(200);
    CategoryMatch out[2];
    // The return value is the full number of categories even when the array holds fewer: room for
    // 1 still gives 2.
    ASSERT_EQ(matcher.GetCategories(out, 1), 2u);
    EXPECT_EQ(out[0].categoryId, 1);
    // Weight 20, a factor of 1.0 for one occurrence and 0.7 for one word, divided by the text
    // factor: 20 * 0.7 / 1.25 = 11.2. The category of "bonus" gets 10 * 0.7 / 1.25 = 5.6, under
    // supplementary instead of main.
    EXPECT_DOUBLE_EQ(out[0].main, 20 * 1.0 * 0.7 / l);
    // A null array with capacity 0 only asks for the count, which lets a caller size the array
    // first.
    EXPECT_EQ(matcher.GetCategories(nullptr, 0), 2u);
    ASSERT_EQ(matcher.GetCategories(out, 2), 2u);
    EXPECT_DOUBLE_EQ(out[1].supplementary, 10 * 0.7 / l);
    EXPECT_EQ(out[1].strictCount, 1u);

    FoundTermInfo info{};
    FoundTerm found[2] = {};
    ASSERT_EQ(matcher.GetFoundTerms(&info, found, 2), 2);
    EXPECT_EQ(info.wordCount, 200u);
    EXPECT_STREQ(found[0].text, "casino");
    EXPECT_EQ(found[1].lastPosition, 9u);
    for (FoundTerm& f : found) {
        // The texts handed out belong to the caller, and each must be released with the allocator
        // stored beside it.
        VEXFree(f.allocator, f.text);
    }
}

TEST_F(MatcherTest, TransferBaseAndEmptyTexts) {
    Build({{Attr(1), "casino"}});
    // Empty texts are no error: the match succeeds and finds nothing.
    ASSERT_EQ(Match("", ""), 0);
    EXPECT_EQ(matcher.terms.size(), 0);
    termstest::BuildBase(allocator, &lemmatiser, dir / "x.fs", {{Attr(1), "casino"}}, 1);
    termstest::Storage in(allocator, dir / "x.fs", false);
    FltTermsBaseRO transfer(allocator);
    ASSERT_EQ(transfer.Open(&lemmatiser, in.get()), 0);
    // A transfer base opens normally but cannot be matched against. The text is the one the normal
    // base just accepted, so the refusal comes from the form of the base.
    EXPECT_EQ(transfer.Match(&matcher, &text), CF_ERR_MODE);
}

}  // namespace
