// Filter runs of the content tree through the filtration library, over a small filter base built
// with the library's own writers.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "CFLibraryInterface.h"
#include "ContentFilter.h"
#include "ContentFilterCallsAdapter.h"
#include "testing/codepage/codepage_context.h"
#include "content_interpreter.h"
#include "terms/TermsBase.h"
#include "testing/engine/counting_allocator.h"
#include "testing/filterbase/filter_base_builder.h"
#include "testing/temp_dir.h"

namespace {

// Five entities in walking order: the mixed root, the alternative, its plain and HTML parts, and a
// plain attachment directly under the root. The nesting matters because the parent decides how the
// results of a part are merged.
const char kMessage[] =
    "Subject: Offer\n"
    "Content-Type: multipart/mixed; boundary=m\n\n"
    "--m\n"
    "Content-Type: multipart/alternative; boundary=a\n\n"
    "--a\n"
    "Content-Type: text/plain\n\n"
    "cheap pills and a bank account\n"
    "--a\n"
    "Content-Type: text/html\n\n"
    "<p>cheap pills, cheap pills at the casino</p>\n"
    "--a--\n"
    "--m\n"
    "Content-Type: text/plain\n\n"
    "cheap pills in the casino\n"
    "--m--\n";

// Gives each test an open filter over a freshly written base. The layout is kept because the tests
// look up category ids by path in it.
class RealFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        layout.categories = {{"spam"}, {"spam/pills"}, {"games", 60}, {"phish"}};
        layout.terms = {{"spam/pills", "cheap pills", 0x0F30, 120},
                      {"games", "casino", 0x0F30, 200},
                      {"phish", "bank account", 0x1F30, 1}};
        vextest::BuildFilterBase(dir / "db.fs", layout, owner);
        filter = filter_open(allocator, &owner, (dir / "db.fs").c_str());
        ASSERT_NE(filter, nullptr);
    }
    void TearDown() override {
        // The filter is closed before the count, since its own blocks would otherwise look like
        // leaks.
        filter_close(filter);
        EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
    }

    vextest::CountingAllocator allocator;
    const dynamic_context_t* context = vextest::SharedCodepageContext();
    // Initialised from the context, so it must stay declared after it.
    FilterDbOwner owner = filterdb_owner(context);
    vextest::TempDir dir;
    vextest::FilterBaseLayout layout;
    ContentFilter* filter = nullptr;
};

using Merged = std::map<uint16_t, std::pair<int32_t, double>>;  // id to {reason, weight}

// A null result gives an empty map, so an entity without findings needs no special case.
Merged Items(const ContentFilterResult* r) {
    Merged out;
    for (uint64_t i = 0; r != nullptr && i < r->count; ++i) out[r->items[i].categoryId] = {r->items[i].reason, r->items[i].weight};
    return out;
}

// What merging a part's items into the accumulator in a mode gives.
void MergeInto(Merged* into, const Merged& part, int mode) {
    // An id not yet present is taken over as it is. Otherwise the larger reason wins in every
    // mode, while the weight depends on it: 3 and 5 give 5 in mode 2 and 8 in mode 1.
    for (const auto& [id, value] : part) {
        auto it = into->find(id);
        if (it == into->end()) {
            (*into)[id] = value;
            continue;
        }
        it->second.first = std::max(it->second.first, value.first);
        it->second.second = mode == 2 ? std::max(it->second.second, value.second) : it->second.second + value.second;
    }
}

TEST_F(RealFilterTest, AccumulatorMergesThePartsByTheirParents) {
    CFLibraryInterface library(allocator, const_cast<dynamic_context_t*>(context));
    ContentFilterCallsAdapter calls(&library);
    // Held by pointer so that the test can destroy it at a chosen moment, while the library and
    // the adapter it uses still exist.
    auto interpreter = std::make_unique<ContentInterpreter>(allocator.get(), context, filter, &calls);
    // The size leaves out the terminating zero of the array, which is not part of the message.
    ASSERT_EQ(interpreter->put_data(kMessage, sizeof kMessage - 1, true), 0);
    std::vector<ContentEntity*> all;
    for (ContentEntity* e = interpreter->GetRootEntity(); e; e = interpreter->NextEntity(e)) all.push_back(e);
    // The indexes below rely on this count and order; with fewer entities they would read past the
    // vector.
    ASSERT_EQ(all.size(), 5u);  // mixed, alternative, plain, html, plain
    // Filters every entity in document order, which also fills the accumulator that is read
    // further down.
    for (ContentEntity* e : all) ASSERT_EQ(interpreter->PrepareEntity(e, CE_PREP_FILTERED), 0);

    const Merged plain = Items(static_cast<ContentFilterResult*>(all[2]->GetFilterResult()));
    const Merged html = Items(static_cast<ContentFilterResult*>(all[3]->GetFilterResult()));
    const Merged attached = Items(static_cast<ContentFilterResult*>(all[4]->GetFilterResult()));
    const uint16_t pills = vextest::CategoryIdOf(layout, "spam/pills");
    const uint16_t games = vextest::CategoryIdOf(layout, "games");
    const uint16_t phish = vextest::CategoryIdOf(layout, "phish");
    // Makes sure the categories are there, because at() below throws for a missing id.
    ASSERT_EQ(plain.count(pills) + plain.count(phish), 2u);
    ASSERT_EQ(html.count(pills) + html.count(games), 2u);
    EXPECT_GT(html.at(pills).second, plain.at(pills).second);  // two occurrences in a shorter text
    // The alternative's parts merge by maximum; the attachment, under mixed, adds.
    Merged expected = plain;
    // The order counts: the alternative is settled by maximum before the attachment is added. For
    // "spam/pills" this gives max(plain, html) + attached; adding the attachment first would
    // change the sum.
    MergeInto(&expected, html, 2);
    Merged after_alternative = expected;
    MergeInto(&expected, attached, 1);
    auto* accumulator = static_cast<ContentFilterResult*>(interpreter->GetResultAccumulator());
    const Merged got = Items(accumulator);
    // With equal sizes, finding every expected id also proves that the accumulator holds no extra
    // category.
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [id, value] : expected) {
        EXPECT_EQ(got.at(id).first, value.first) << id;
        EXPECT_DOUBLE_EQ(got.at(id).second, value.second) << id;
    }
    // The HTML part has the larger weight, so the maximum must be exactly its value and not a sum
    // of both versions.
    EXPECT_DOUBLE_EQ(after_alternative.at(pills).second, html.at(pills).second);
    EXPECT_EQ(got.at(phish).first, 2);  // the strict term of the plain part
    for (uint64_t i = 0; i < accumulator->count; ++i)
        EXPECT_LE(accumulator->items[i].ratePercent, 95u);

    // Every list ends sorted: results in tree order, found terms by their order.
    interpreter->FinishResults();
    // The tree order needs the catalogue of the open filter, so the comparisons must run before
    // the filter is closed.
    const CatalogueView* view = &filter->workList->catalogue;
    // The accumulator is checked with the entities' own results; entities without a result are
    // left out.
    std::vector<const ContentFilterResult*> lists = {accumulator};
    for (ContentEntity* e : all)
        if (e->GetFilterResult()) lists.push_back(static_cast<ContentFilterResult*>(e->GetFilterResult()));
    for (const ContentFilterResult* list : lists) {
        // Starts at 1 to compare neighbours, so lists with one entry or none pass without a
        // comparison. Equal neighbours are allowed.
        for (uint64_t i = 1; i < list->count; ++i)
            EXPECT_LE(CategoryPathCompare(view, list->items[i - 1].categoryId, list->items[i].categoryId), 0);
    }
    auto* found = static_cast<FoundTermsList*>(all[3]->GetFoundTerms());
    ASSERT_NE(found, nullptr);
    // The HTML part has "cheap pills" and "casino", so at least two entries exist and the order
    // check below compares something.
    ASSERT_GE(found->count, 2u);
    for (uint64_t i = 1; i < found->count; ++i) EXPECT_LE(FoundTermCompare(&found->items[i - 1], &found->items[i]), 0);
    interpreter.reset();  // frees every per-entity object through the library
}

TEST_F(RealFilterTest, ClosedFilterFailsTheRun) {
    CFLibraryInterface library(allocator, const_cast<dynamic_context_t*>(context));
    ContentFilterCallsAdapter calls(&library);
    // A zeroed filter stands for one that is closed; the filter opened by the fixture is not used
    // here.
    ContentFilter closed{};
    ContentInterpreter interpreter(allocator.get(), context, &closed, &calls);
    const std::string message = "Subject: s\n\ncheap pills\n";
    // Taking in the message does not need the filter, so this succeeds and the failure appears
    // only when an entity is filtered.
    ASSERT_EQ(interpreter.put_data(message.data(), message.size(), true), 0);
    EXPECT_EQ(interpreter.PrepareEntity(interpreter.GetRootEntity(), CE_PREP_FILTERED), 12);
}

// Needs no filter: the interpreter gets a null one and the entity is prepared only as far as its
// texts.
TEST(LoadEntity, SubjectAndBodyWithTheirUrlRanges) {
    vextest::CountingAllocator allocator;
    ContentInterpreter interpreter(allocator.get(), vextest::SharedCodepageContext(), nullptr);
    const std::string message = "Subject: see http://a.example/x now\n\nread http://b.example/y today\n";
    ASSERT_EQ(interpreter.put_data(message.data(), message.size(), true), 0);
    ContentEntity* root = interpreter.GetRootEntity();
    ASSERT_EQ(interpreter.PrepareEntity(root, CE_PREP_FILTER_TEXTS), 0);
    uint64_t subject_length = 0, subject_ranges = 0, body_ranges = 0;
    root->GetSubject(&subject_length);
    const UrlRangeRecord* s = root->GetSubjectUrlRanges(&subject_ranges);
    const UrlRangeRecord* b = root->GetBodyUrlRanges(&body_ranges);
    ASSERT_EQ(subject_ranges, 1u);
    ASSERT_EQ(body_ranges, 1u);
    // The ranges are copied before loading. Each is relative to its own text, the subject or the
    // body.
    const uint64_t s_start = s->start, s_length = s->length, b_start = b->start, b_length = b->length;
    LingTextInput input(allocator.get(), 1 << 20);
    ASSERT_EQ(LoadEntity(&input, root), 0);
    std::vector<std::tuple<uint16_t, uint64_t, uint64_t>> spans;
    for (uint64_t i = 0; i < input.spanCount(); ++i)
        spans.emplace_back(input.spans()[i].id, input.spans()[i].start, input.spans()[i].length);
    // The spans are searched by value below, so their order is not fixed; only their number is.
    EXPECT_EQ(spans.size(), 4u);
    EXPECT_NE(std::find(spans.begin(), spans.end(), std::make_tuple(uint16_t{2}, uint64_t{0}, subject_length)),
              spans.end());
    // The subject comes first in the loaded text, so its link keeps its start. The body follows,
    // so a link there moves by the subject's length: with a subject of 26 and a link at 5 in the
    // body, the span starts at 31.
    EXPECT_NE(std::find(spans.begin(), spans.end(), std::make_tuple(uint16_t{9}, s_start, s_length)), spans.end());
    EXPECT_NE(std::find(spans.begin(), spans.end(),
                        std::make_tuple(uint16_t{9}, b_start + subject_length, b_length)),
              spans.end());
    // Without an entity the call reports 1 instead of 0.
    EXPECT_EQ(LoadEntity(&input, nullptr), 1);
}

}  // namespace
