// The term-filtration sub-context over filter bases built with the filtration library's own
// writers: a main base and the positive and negative real-time bases.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CFLibCheckContext.h"
#include "CFLibraryInterface.h"
#include "ContentFilter.h"
#include "ContentFilterCallsAdapter.h"
#include "cf_fakes.h"
#include "testing/codepage/codepage_context.h"
#include "content_interpreter.h"
#include "testing/engine/context_builder.h"
#include "testing/filterbase/filter_base_builder.h"
#include "testing/temp_dir.h"

namespace {

// Holds the terms of all three bases, so which of them are reported depends on the bases in use
// and not on the message.
const char kMessage[] = "Subject: s\n\ncheap pills and a bank account\n";

class RealBasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.use_content_filtration = 1;
        settings_.parse_plain_text = 1;
        // Registered before a context is made, as the context gets its interfaces from the
        // builder.
        builder_.Interface(kFiltrationInterfaceId, &library_);
        // T ("cheap pills") is in the main and the negative base, U ("bank account") only in the
        // positive one.
        main_ = Open("main.fs", {"cheap pills"});
        negative_ = Open("negative.fs", {"cheap pills"});
        positive_ = Open("positive.fs", {"bank account"});
    }
    void TearDown() override {
        for (ContentFilter* filter : {main_, negative_, positive_})
            filter_close(filter);
    }

    ContentFilter* Open(const char* name, const std::vector<std::string>& terms) {
        vextest::FilterBaseLayout layout;
        // The order sets the ids: the lookups below expect spam as 1 and spam/offers as 2.
        layout.categories = {{"spam"}, {"spam/offers"}};
        for (const std::string& term : terms)
            layout.terms.push_back({"spam/offers", term, 0x0F30, 120});
        vextest::BuildFilterBase(dir_ / name, layout, owner_);
        ContentFilter* filter = filter_open(vex_get_allocator(), &owner_, (dir_ / name).c_str());
        EXPECT_NE(filter, nullptr);
        // The texts the document compiler would have stored with the categories.
        library_.SetCategoryText(library_.GetCategoryById(filter, 1), "Spam");
        library_.SetCategoryText(library_.GetCategoryById(filter, 2), "Spam/Offers");
        return filter;
    }

    std::unique_ptr<ctxtest::TestCFContext> Make() {
        interpreter_ = std::make_unique<ContentInterpreter>(vex_get_allocator(), context_, main_, &calls_);
        // Leaves out the terminating zero of the array.
        EXPECT_EQ(interpreter_->put_data(kMessage, sizeof kMessage - 1, true), 0);
        return std::make_unique<ctxtest::TestCFContext>(builder_.get(), interpreter_.get(), main_,
                                                        &settings_);
    }

    static std::vector<std::string> Texts(const CFLibCheckContext::TermInfoList& list) {
        std::vector<std::string> texts;
        for (int64_t i = 0; i < list.Count(); ++i)
            texts.emplace_back(list[i].text);
        return texts;
    }

    const dynamic_context_t* context_ = vextest::SharedCodepageContext();
    // Order matters from here on: the owner is built from context_, and calls_ takes the address
    // of library_.
    FilterDbOwner owner_ = filterdb_owner(context_);
    // The constructor wants a non-const context, while the shared one is const.
    CFLibraryInterface library_{vex_get_allocator(), const_cast<dynamic_context_t*>(context_)};
    ContentFilterCallsAdapter calls_{&library_};
    vextest::ContextBuilder builder_{vex_get_allocator()};
    vextest::TempDir dir_;
    VEXCheckSettings settings_{};
    // Opened in SetUp and closed in TearDown; contexts and the interpreter just borrow them.
    ContentFilter* main_ = nullptr;
    ContentFilter* negative_ = nullptr;
    ContentFilter* positive_ = nullptr;
    std::unique_ptr<ContentInterpreter> interpreter_;
};

TEST_F(RealBasesTest, WithoutASessionTheMainBaseTermsCount) {
    auto context = Make();
    ASSERT_EQ(context->FillWorkedTerms(), 0);
    ASSERT_EQ(Texts(context->GetWorkedTerms()), (std::vector<std::string>{"cheap pills"}));
    const CFLibCheckContext::TermInfo& t = context->GetWorkedTerms()[0];
    EXPECT_FALSE(t.from_lantrel);
    // Lower case comes from the category names and upper case from the text set in Open.
    EXPECT_STREQ(t.category_path, "spam/offers");
    EXPECT_STREQ(t.category_text, "Spam/Offers");
    EXPECT_EQ(context->GetCategoryID("spam/offers"), 2);

    bool flag = true;
    // FillWorkedTerms has already filtered the message, and CallFilter confirms it through the
    // flag.
    EXPECT_EQ(context->CallFilter(&flag), 0u);
    EXPECT_TRUE(flag);
    TEString<char> text(vex_get_allocator());
    ASSERT_EQ(context->GetMatchedCategoriesText(text), 0);
    // The parent category holds no term, so the text of spam/offers stands alone.
    EXPECT_STREQ(text.Data() != nullptr ? text.Data() : "", "Spam/Offers");
}

TEST_F(RealBasesTest, TheNegativeBaseCancelsAndThePositiveBaseAdds) {
    auto context = Make();
    // Both bases are set before the first query, which builds the list.
    context->positive = positive_;
    context->negative = negative_;
    bool flag = false;
    // Starts the build itself, without a FillWorkedTerms before it. "Spam" is just the first part
    // of the text "Spam/Offers", yet U's category counts as a match.
    EXPECT_TRUE(context->CheckTermsByCategory("Spam", &flag));
    EXPECT_TRUE(flag);
    // The main base finds "cheap pills" and the negative base finds it too, so it is cancelled;
    // "bank account" comes from the positive base.
    ASSERT_EQ(Texts(context->GetWorkedTerms()), (std::vector<std::string>{"bank account"}));
    EXPECT_TRUE(context->GetWorkedTerms()[0].from_lantrel);
    // md5sum of "bank account".
    EXPECT_STREQ(context->GetMD5OfWorkedTermsByCategory(""), "c24168a9514caf68c0fb1ce28ebd1685");
    // After the runs with the other bases the main filter is the content filter again.
    EXPECT_EQ(context->GetContentFilter(), main_);
}

TEST_F(RealBasesTest, AFailingPositiveBaseGivesItsCodeAndKeepsTheMainFilter) {
    auto context = Make();
    // A zeroed filter that was never opened plays the base that cannot filter. It is not closed by
    // the fixture, as it is none of the three opened ones.
    ContentFilter closed{};
    context->positive = &closed;
    EXPECT_EQ(context->FillWorkedTerms(), VEX_ERROR_CF);
    EXPECT_EQ(context->GetContentFilter(), main_);
    // Putting a working base in place is enough for a retry, because the failed build was not
    // kept. No negative base is set, so "cheap pills" stays.
    context->positive = positive_;
    ASSERT_EQ(context->FillWorkedTerms(), 0);
    EXPECT_EQ(Texts(context->GetWorkedTerms()), (std::vector<std::string>{"cheap pills", "bank account"}));
}

}  // namespace
