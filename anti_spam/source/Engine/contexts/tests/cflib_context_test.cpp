/*
 * Checks the term list a CFLibCheckContext builds from a message and the answers drawn from it:
 * selections, digests, category ids, category texts and sample digests. The fixture prepares a
 * main, a positive and a negative fake base with matching category ids, and Make feeds a message
 * to a ContentInterpreter and puts a context over it. Tests then start the filtering with
 * CallFilter or FillWorkedTerms, or let a query start it, and compare the outcome. A list that was
 * built successfully is kept until CFReconfigure sees changed settings, so later changes to a base
 * show only after that call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CFLibCheckContext.h"
#include "DIdavo/VEXError.h"
#include "cf_fakes.h"
#include "testing/codepage/codepage_context.h"
#include "content_interpreter.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/log_capture.h"

namespace {

using TermInfo = CFLibCheckContext::TermInfo;
using namespace ctxtest;

// From md5sum, an independent writer.
std::string Md5(const std::string& text) {
    if (text == "A")
        return "7fc56270e7a70fa81a5935b72eacbe29";
    if (text == "B")
        return "9d5ed678fe57bcca610140957afab571";
    if (text == "U")
        return "4c614360da93c0a041b22e537de151eb";
    // A text missing from the table fails by name; the empty string alone could pass for the
    // answer of a category without terms.
    ADD_FAILURE() << "no digest for " << text;
    return "";
}

// The words alpha and beta stand in different parts, so a rule on each puts its term into a
// different content entity. They are set off by whitespace because the fake filter compares whole
// words.
const char kTwoParts[] =
    "Subject: offer\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "first alpha text\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "second beta text\r\n"
    "--b--\r\n";

class CFContextTest : public ::testing::Test {
protected:
    CFContextTest() {
        builder_.Interface(kFiltrationInterfaceId, &library_);
        settings_.use_content_filtration = 1;
        settings_.parse_plain_text = 1;

        FakeCategory* spam = main_.Add(1, "Spam", "Spam");
        main_.Add(2, "Offers", "Spam/Offers", spam);
        // Name and text differ here, which separates lookups by path, built from names, from
        // lookups by category text.
        main_.Add(3, "Recent", "Recent Terms", spam);
        // Word, reported term, category, key and the two further values. A falls into Spam/Offers
        // and B into Recent Terms.
        main_.rules = {{"alpha", "A", 2, 10, 100, 101}, {"beta", "B", 3, 11, 200, 201}};
        for (FakeFilter* base : {&positive_, &negative_}) {
            base->Add(1, "Spam", "Spam");
            base->Add(2, "Offers", "Spam/Offers", base->Find(1));
        }
        // Equal to the main rule for alpha in key and values, which is what lets it cancel A.
        negative_.rules = {{"alpha", "A", 2, 10, 100, 101}};
        // Fires on the same word as B but carries its own key and values, so the two terms stay
        // distinct.
        positive_.rules = {{"beta", "U", 2, 12, 300, 301}};
    }

    std::unique_ptr<TestCFContext> Make(const char* message, bool complete = true) {
        // Replaces the interpreter of an earlier call. The earlier context was given a raw pointer
        // to it, so that context must be gone before Make is called again.
        interpreter_ = std::make_unique<ContentInterpreter>(vex_get_allocator(), vextest::SharedCodepageContext(),
                                                            &main_, &calls_);
        // EXPECT rather than ASSERT, since the fatal form cannot be used in a function that
        // returns a value.
        EXPECT_EQ(interpreter_->put_data(message, std::strlen(message), complete), 0);
        return std::make_unique<TestCFContext>(builder_.get(), interpreter_.get(), &main_, &settings_);
    }

    static std::vector<std::string> Texts(const CFLibCheckContext::TermInfoList& list) {
        std::vector<std::string> texts;
        for (int64_t i = 0; i < list.Count(); ++i)
            texts.emplace_back(list[i].text);
        return texts;
    }

    FakeCFLibrary library_;
    vextest::ContextBuilder builder_{vex_get_allocator()};
    FakeFilterCalls calls_;
    FakeFilter main_, positive_, negative_;
    VEXCheckSettings settings_{};
    // Declared last and so destroyed first, while the filter calls and the fixture's bases it
    // points to still exist.
    std::unique_ptr<ContentInterpreter> interpreter_;
};

TEST_F(CFContextTest, CallFilterRunsOncePerPassAndOnlyOnACompleteMessage) {
    {
        auto context = Make(kTwoParts, false);
        // Starts with the opposite of the expected value, so the check proves that CallFilter
        // wrote it.
        bool flag = true;
        EXPECT_EQ(context->CallFilter(&flag), 0u);
        EXPECT_FALSE(flag);
        EXPECT_FALSE(context->IsFiltered());
        EXPECT_EQ(context->attribute_calls, 0);
    }
    {
        auto context = Make(kTwoParts);
        bool flag = true;
        EXPECT_EQ(context->CallFilter(&flag), 0u);
        EXPECT_TRUE(flag);
        // The second call answers from the kept result; attribute_calls stays at 1.
        EXPECT_EQ(context->CallFilter(&flag), 0u);
        EXPECT_TRUE(flag);
        EXPECT_EQ(context->attribute_calls, 1);

        VEXCheckSettings changed = settings_;
        changed.parse_html = 1;
        // Equal settings change nothing and give false. A difference in parse_html gives true and
        // drops the filtered state, so the next call runs a second pass.
        EXPECT_FALSE(context->CFReconfigure(&settings_));
        EXPECT_TRUE(context->CFReconfigure(&changed));
        EXPECT_FALSE(context->IsFiltered());
        EXPECT_EQ(context->CallFilter(nullptr), 0u);
        EXPECT_EQ(context->attribute_calls, 2);
    }
    {
        // Has to be changed before Make, because the context receives the settings at
        // construction.
        settings_.use_content_filtration = 0;
        auto context = Make(kTwoParts);
        bool flag = true;
        // Switched-off filtration has a return code of its own, unlike the incomplete message
        // above, which gives 0 with a cleared flag.
        EXPECT_EQ(context->CallFilter(&flag), 12u);
        EXPECT_FALSE(flag);
        EXPECT_EQ(context->attribute_calls, 0);
    }
}

TEST_F(CFContextTest, WithoutASessionTheWorkedTermsAreTheMainBasesInEntityOrder) {
    auto context = Make(kTwoParts);
    ASSERT_EQ(context->FillWorkedTerms(), 0);
    const auto& worked = context->GetWorkedTerms();
    // A comes first because its word is in the first part.
    ASSERT_EQ(Texts(worked), (std::vector<std::string>{"A", "B"}));
    const TermInfo& a = worked[0];
    EXPECT_EQ(a.key, 10);
    EXPECT_EQ(a.category_id, 2);
    EXPECT_EQ(a.values[2], 100u);
    EXPECT_EQ(a.values[3], 101u);
    // The path is joined from the names Spam and Offers, while category_text is the text stored
    // with the category; for this category both read the same.
    EXPECT_STREQ(a.category_path, "Spam/Offers");
    EXPECT_STREQ(a.category_text, "Spam/Offers");
    // A lies outside the Recent Terms category and has 1; B lies in it and has 0.
    EXPECT_EQ(a.not_recent, 1u);
    EXPECT_FALSE(a.from_lantrel);
    EXPECT_EQ(worked[1].not_recent, 0u);
    EXPECT_NE(a.entity, worked[1].entity);

    // The engine core's own selections over the same list.
    CFLibCheckContext::TermInfoList selected(vex_get_allocator());
    CFLibCheckContext::TermFilterTermsFromContentEntity of_first(a.entity);
    ASSERT_EQ(context->SelectTerms(&selected, &of_first), 0);
    EXPECT_EQ(Texts(selected), (std::vector<std::string>{"A"}));
    // The caller owns the returned filter and destroys it below with the allocator the context was
    // built with.
    CFLibCheckContext::TermFilter* except = context->NewTermFilterExceptCategory("Recent Terms");
    ASSERT_EQ(context->SelectTerms(&selected, except), 0);
    DestroyAndFreeObjects(vex_get_allocator(), except, 1);
    // SelectTerms appends to the list: A was there from the first selection and is added again,
    // while B is dropped as a recent term.
    EXPECT_EQ(Texts(selected), (std::vector<std::string>{"A", "A"}));
    ASSERT_EQ(context->SelectTerms(&selected, nullptr), 0);
    // Without a filter the count is still 2; appending A and B to the two entries would have given
    // 4.
    EXPECT_EQ(selected.Count(), 2);

    bool flag = true;
    EXPECT_TRUE(context->CheckRecentTerms(&flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(context->CheckTermsByCategory("Adult", &flag));
}

TEST_F(CFContextTest, NegativeBaseRemovesTermsAndPositiveBaseAddsMarkedOnes) {
    auto context = Make(kTwoParts);
    // Setting the bases after Make is early enough, because the context asks for them when it
    // builds the list.
    context->positive = &positive_;
    context->negative = &negative_;
    ASSERT_EQ(context->FillWorkedTerms(), 0);
    // A is found by the negative base with the same key and identifying values.
    ASSERT_EQ(Texts(context->GetWorkedTerms()), (std::vector<std::string>{"B", "U"}));
    EXPECT_TRUE(context->GetWorkedTerms()[1].from_lantrel);

    bool flag = false;
    // Rests on U alone, since B belongs to category 3.
    EXPECT_TRUE(context->CheckTermsByCategory("Spam/Offers", &flag));
    EXPECT_TRUE(flag);
    EXPECT_STREQ(context->GetMD5OfWorkedTermsByCategory("Spam/Offers"), Md5("U").c_str());
    // An empty category takes in all worked terms; their digests follow list order with one space
    // between them.
    EXPECT_EQ(std::string(context->GetMD5OfWorkedTermsByCategory("")), Md5("B") + " " + Md5("U"));
    // No matching term gives an empty string, not null.
    EXPECT_STREQ(context->GetMD5OfWorkedTermsByCategory("Adult"), "");

    // Cached until the next build, which a settings change brings.
    context->negative = nullptr;
    EXPECT_EQ(std::string(context->GetMD5OfWorkedTermsByCategory("")), Md5("B") + " " + Md5("U"));
    VEXCheckSettings changed = settings_;
    changed.parse_rtf = 1;
    ASSERT_TRUE(context->CFReconfigure(&changed));
    ASSERT_EQ(context->FillWorkedTerms(), 0);
    // Without the negative base nothing cancels A, and it returns to its place at the front.
    EXPECT_EQ(std::string(context->GetMD5OfWorkedTermsByCategory("")),
              Md5("A") + " " + Md5("B") + " " + Md5("U"));

    vextest::LogCapture log(VEX_LOG_ERROR);
    // Null is kept for failure: the exception is caught inside the method, logged and turned into
    // a null result.
    EXPECT_EQ(context->GetMD5OfWorkedTermsByCategory(nullptr), nullptr);
    EXPECT_TRUE(log.Contains("GetMD5OfWorkedTermsByCategory: Unknown exception caught."));
}

TEST_F(CFContextTest, AFailingRealTimeCollectionKeepsTheMainFilterAndRetries) {
    auto context = Make(kTwoParts);
    context->positive = &positive_;
    positive_.fail = true;
    vextest::LogCapture log(VEX_LOG_ERROR);
    EXPECT_EQ(context->FillWorkedTerms(), VEX_ERROR_CF);
    EXPECT_TRUE(log.Contains("VEX_ERROR_INDICATION at Engine/CFLibCheckContext:299"));
    // The failed run leaves the main filter in place and no half-built list behind.
    EXPECT_EQ(context->GetContentFilter(), &main_);
    EXPECT_EQ(context->GetWorkedTerms().Count(), 0);

    positive_.fail = false;
    // A failed build is not kept as a result, so the next call filters again without a
    // reconfiguration. No negative base is set, so A stays.
    ASSERT_EQ(context->FillWorkedTerms(), 0);
    EXPECT_EQ(Texts(context->GetWorkedTerms()), (std::vector<std::string>{"A", "B", "U"}));
}

TEST_F(CFContextTest, CategoryIdsFollowThePathAndSkipComponentsThatNameNothing) {
    auto context = Make(kTwoParts);
    vextest::LogCapture log(VEX_LOG_INFO);
    struct Case {
        const char* path;
        int id;
    };
    // In "Spam/x/Recent" nothing under Spam is called x, so that component is skipped and Recent
    // is still found. In "Spam/Nothing" the last component finds nothing, which gives 0, and
    // "Offers" fails because it is not a top category.
    const Case cases[] = {
        {"Spam", 1}, {"Spam/Offers", 2}, {"Spam/x/Recent", 3}, {"Spam/Nothing", 0}, {"Offers", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(context->GetCategoryID(c.path), c.id) << c.path;
    EXPECT_TRUE(log.Contains("GetCategoryID: unknown category \"Spam/Nothing\""));
    // Null gives the same 0 as an unknown path; the log text tells them apart.
    EXPECT_EQ(context->GetCategoryID(nullptr), 0);
    EXPECT_TRUE(log.Contains("CFLibCheckContext::GetCategoryID: category is NULL"));
}

TEST_F(CFContextTest, MatchedCategoriesNameTheDeepestMatchOnce) {
    // Grandparent 1 > parent 2 > child 3; 4 is a second top category whose text is inside 1's.
    FakeFilter tree;
    FakeCategory* top = tree.Add(1, "Top", "Top/Spam");
    FakeCategory* mid = tree.Add(2, "Mid", "Mid text", top);
    tree.Add(3, "Low", "Low text", mid);
    tree.Add(4, "Dup", "Spam");
    struct Case {
        const char* name;
        std::vector<uint16_t> matched;
        const char* text;
    };
    // With 2 and 3 matched, the parent gives way to its child. With 1 and 3, category 2 between
    // them is unmatched, so both texts appear, joined by "; ". With 1 and 4, "Spam" already occurs
    // inside "Top/Spam" and is not added.
    const Case cases[] = {
        {"parent and child", {2, 3}, "Low text"},
        {"grandchild without the child", {1, 3}, "Top/Spam; Low text"},
        {"text already contained", {1, 4}, "Top/Spam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tree.rules.clear();
        // All rules fire on alpha, so the categories of a case are matched together in the first
        // part. Using the id for key and values keeps the terms distinct.
        for (uint16_t id : c.matched)
            tree.rules.push_back({"alpha", "t" + std::to_string(id), id, id, id, id});
        // Built by hand because Make is tied to main_.
        interpreter_ = std::make_unique<ContentInterpreter>(vex_get_allocator(), vextest::SharedCodepageContext(),
                                                            &tree, &calls_);
        ASSERT_EQ(interpreter_->put_data(kTwoParts, std::strlen(kTwoParts), true), 0);
        TestCFContext context(builder_.get(), interpreter_.get(), &tree, &settings_);
        TEString<char> text(vex_get_allocator());
        ASSERT_EQ(context.GetMatchedCategoriesText(text), 0);
        EXPECT_STREQ(text.Data() != nullptr ? text.Data() : "", c.text);
    }
}

TEST_F(CFContextTest, RecentSamplesListTheDigestsOfReachedRates) {
    static const uint8_t first[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    static const uint8_t second[16] = {0xff};
    // Rates 0.9 and 0.5 reach the fake library's threshold and 0.1 does not. The second digest is
    // thus listed once per part although two samples carry it.
    main_.samples = {{2, 0.9, 1, first}, {3, 0.1, 2, second}, {3, 0.5, 3, second}};
    auto context = Make(kTwoParts);
    // The query does not start the filtering itself, so the answer is empty before
    // FillWorkedTerms.
    EXPECT_STREQ(context->GetMD5OfRecentSamples(), "");

    // Each of the two filtered parts leaves the same three samples.
    ASSERT_EQ(context->FillWorkedTerms(), 0);
    const std::string reached = "0123456789abcdef0000000000000000 ff000000000000000000000000000000";
    EXPECT_EQ(std::string(context->GetMD5OfRecentSamples()), reached + " " + reached);

    uint16_t id = 99;
    EXPECT_EQ(context->FindCategoryIdBySubstring("Recent", nullptr, &id), 0);
    EXPECT_EQ(id, 3);
    // Finding nothing still returns 0 as success; the id set to 0 is what reports it.
    EXPECT_EQ(context->FindCategoryIdBySubstring("Adult", nullptr, &id), 0);
    EXPECT_EQ(id, 0);
}

TEST_F(CFContextTest, CategoryPathsLongerThanTheFirstBufferComeOutWhole) {
    // Names of 300 bytes each at five levels: 1,504 bytes with the slashes.
    FakeFilter deep;
    FakeCategory* parent = nullptr;
    std::string expected;
    for (uint16_t id = 1; id <= 5; ++id) {
        // Another letter for each level, b to f, so a lost or swapped level would show in the
        // comparison.
        const std::string name(300, static_cast<char>('a' + id));
        // The category just made becomes the parent of the next one, which gives a single chain
        // five levels deep.
        parent = deep.Add(id, name, "Deep", parent);
        expected += (id > 1 ? "/" : "") + name;
    }
    // Points at the deepest category, so the path has to take in all five names.
    deep.rules = {{"alpha", "D", 5, 1, 1, 1}};
    interpreter_ =
        std::make_unique<ContentInterpreter>(vex_get_allocator(), vextest::SharedCodepageContext(), &deep, &calls_);
    ASSERT_EQ(interpreter_->put_data(kTwoParts, std::strlen(kTwoParts), true), 0);
    TestCFContext long_paths(builder_.get(), interpreter_.get(), &deep, &settings_);
    ASSERT_EQ(long_paths.FillWorkedTerms(), 0);
    ASSERT_EQ(long_paths.GetWorkedTerms().Count(), 1);
    EXPECT_EQ(std::string(long_paths.GetWorkedTerms()[0].category_path), expected);
}

}  // namespace
