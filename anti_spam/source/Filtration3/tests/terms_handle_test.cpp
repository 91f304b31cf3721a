/*
 * Takes the terms base handle through its life: a base is created, filled and saved once, then
 * opened again for matching or enumeration. The fixture owns the allocator, the lemmatiser and the
 * processor that bases and texts share. Its teardown counts live blocks, so tests on it must free
 * their results, lists and handles before they end. Calls made in the wrong mode are expected to
 * answer CF_ERR_MODE. The last test needs no fixture and checks the order of sorted found terms.
 */
#include <gtest/gtest.h>

#include "FltCommon.h"
#include "TermsBase.h"
#include "terms_test_support.h"

namespace {

using termstest::Attr;

class TermsHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment = vextest::TestLemmatiser::Environment(&lemmatiser);
        CFLingProcConfig config;
        lp_init_default_config(&config);
        processor = lp_create(allocator, &environment, &config);
        ASSERT_NE(processor, nullptr);
    }
    void TearDown() override {
        // The processor has to go before the count, since its own blocks come from the same
        // allocator.
        lp_close(processor);
        EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
    }
    // The second term is given in mixed case so that tests can see it found and listed without
    // regard to case. A transfer of 1 makes a base that can be enumerated but not matched.
    void SaveBase(const std::string& name, uint32_t transfer = 0) {
        TermsBase* h = nullptr;
        ASSERT_EQ(zel_terms_base_create(allocator, &h, processor), 0);
        const TermAttributes a = Attr(1), b = Attr(2);
        ASSERT_EQ(zel_terms_base_add(h, &a, "cheap pills"), 0);
        ASSERT_EQ(zel_terms_base_add(h, &b, "Free Money"), 0);
        const TermsBaseSaveOptions options{transfer, 0, 0, 0, 512000};
        ASSERT_EQ(zel_terms_base_save_path(h, &options, (dir / name).c_str()), 0);
        // After one successful save the handle refuses another, even with the same path and
        // options.
        EXPECT_EQ(zel_terms_base_save_path(h, &options, (dir / name).c_str()), CF_ERR_MODE);
        ASSERT_EQ(zel_terms_base_close(&h), 0);
        EXPECT_EQ(h, nullptr);
    }

    vextest::CountingAllocator allocator;
    vextest::TestLemmatiser lemmatiser;
    vextest::TempDir dir;
    LingEnvironment environment;
    CFLingProc* processor = nullptr;
};

// The non-zero return ends the enumeration at the first term, which the caller sees as CF_BREAK.
int Stop(const TermAttributes*, const char*, void*) { return 1; }

TEST_F(TermsHandleTest, HandleRules) {
    SaveBase("t.fs");
    TermsBase* h = nullptr;
    termstest::Storage in(allocator, dir / "t.fs", false);
    // The refused open must leave the handle null, and the same storage is then used for the open
    // that succeeds.
    EXPECT_EQ(zel_terms_base_open_fs(allocator, &h, processor, in.get(), 4), -1);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(zel_terms_base_open_fs(allocator, &h, processor, in.get(), 1), 0);
    const TermAttributes a = Attr(1);
    EXPECT_EQ(zel_terms_base_add(h, &a, "more"), CF_ERR_MODE);
    EXPECT_EQ(zel_terms_base_enum(h, Stop, nullptr, 0), CF_BREAK);
    // An enumeration that was broken off still uses up the handle: a second pass is refused, not
    // started afresh.
    EXPECT_EQ(zel_terms_base_enum(h, Stop, nullptr, 0), CF_ERR_MODE);
    EXPECT_EQ(zel_terms_base_close(&h), 0);

    TermsBase* w = nullptr;
    ASSERT_EQ(zel_terms_base_create(allocator, &w, processor), 0);
    EXPECT_EQ(zel_terms_base_enum(w, Stop, nullptr, 0), CF_ERR_MODE);
    ASSERT_EQ(zel_terms_base_add(w, &a, "lottery"), 0);
    termstest::Storage out(allocator, dir / "w.fs", true);
    const TermsBaseSaveOptions options{0, 0, 0, 0, 0};
    EXPECT_EQ(zel_terms_base_save_fs(w, &options, out.get()), 0);
    EXPECT_EQ(zel_terms_base_save_fs(w, &options, out.get()), CF_ERR_MODE);
    EXPECT_EQ(zel_terms_base_close(&w), 0);
    // Close sets the caller's pointer to null, so a repeated close meets a null handle and reports
    // it instead of freeing twice.
    EXPECT_EQ(zel_terms_base_close(&w), CF_ERR_INVALID_ARG);
}

TEST_F(TermsHandleTest, MatchAndFoundTerms) {
    SaveBase("t.fs");
    TermsBase* h = nullptr;
    ASSERT_EQ(zel_terms_base_open(allocator, &h, processor, (dir / "t.fs").c_str(), 1), 0);
    LingResultHolder* text = lp_process_parts(processor, 4096, "FREE MONEY", 10, "cheap pills, free money", 23);
    ASSERT_NE(text, nullptr);
    CategoryMatch out[4];
    // Two categories match, although "free money" stands in both the subject and the body. A found
    // term is listed once with its number of occurrences, so the list has two items and this one
    // counts 1 + 1 = 2.
    EXPECT_EQ(zel_terms_base_match(h, out, 4, text, nullptr), 2);
    EXPECT_EQ(zel_terms_base_found_term_count(h), 2);
    FoundTermsList* list = zel_terms_base_found_terms(h);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2u);
    EXPECT_EQ(list->items[1].occurrences, 2u);
    zel_found_terms_sort(list);
    EXPECT_STREQ(list->items[0].text, "cheap pills");
    zel_found_terms_free(list);

    LingResultHolder* nothing = lp_process_text(processor, "hello", -1);
    // The handle is used again after a match with hits. The earlier terms must not carry over, and
    // the result is an empty list, not null, which still has to be freed.
    ASSERT_EQ(zel_terms_base_match_text(h, nothing), 0);
    list = zel_terms_base_found_terms(h);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
    zel_found_terms_free(list);
    lp_free_result(processor, nothing);
    lp_free_result(processor, text);
    EXPECT_EQ(zel_terms_base_close(&h), 0);
}

TEST_F(TermsHandleTest, TransferBaseEnumeratesButDoesNotMatch) {
    SaveBase("x.fs", 1);
    TermsBase* h = nullptr;
    ASSERT_EQ(zel_terms_base_open(allocator, &h, processor, (dir / "x.fs").c_str(), 1), 0);
    EXPECT_EQ(h->readOnly.state, 2u);
    LingResultHolder* text = lp_process_text(processor, "cheap pills", -1);
    EXPECT_EQ(zel_terms_base_match(h, nullptr, 0, text, nullptr), CF_ERR_MODE);
    std::vector<termstest::EnumeratedTerm> seen;
    EXPECT_EQ(zel_terms_base_enum(h, termstest::Collect, &seen, 0), 0);
    ASSERT_EQ(seen.size(), 2u);
    // The term was added as "Free Money", so enumeration gives back the lower-case form, not the
    // original spelling.
    EXPECT_EQ(seen[1].text, "free money");
    lp_free_result(processor, text);
    zel_terms_base_close(&h);
}

TEST(FoundTermCompare, CaseInsensitiveTextThenCategoryAndNullTextsLast) {
    char a[] = "Casino", b[] = "casino", c[] = "bonus";
    FoundTerm items[4] = {};
    items[0].text = nullptr;
    items[1].text = a;
    items[1].attributes.category = 5;
    items[2].text = c;
    items[3].text = b;
    items[3].attributes.category = 2;
    // The list only borrows the array on the stack, so it must not be passed to
    // zel_found_terms_free.
    FoundTermsList list{0, 0, 0, items, 4, 4, nullptr};
    zel_found_terms_sort(&list);
    // Pointers are compared, which tells "Casino" from "casino". These two are equal without case,
    // so category 2 goes before category 5.
    EXPECT_EQ(items[0].text, c);
    EXPECT_EQ(items[1].text, b);
    EXPECT_EQ(items[2].text, a);
    EXPECT_EQ(items[3].text, nullptr);
}

}  // namespace
