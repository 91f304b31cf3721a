/*
 * Checks the term filters and the list that owns term records, using an allocator that counts live
 * blocks and can be told to refuse a request. Hand-built records go through the filters' Accept
 * calls, and the answers are compared with tables of expected results. Filters and lists that
 * allocate sit in inner scopes, so the block count can be compared with zero once they are gone.
 */
#include "CFLibCheckContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/engine/counting_allocator.h"

namespace {

using TermInfo = CFLibCheckContext::TermInfo;
using TermInfoList = CFLibCheckContext::TermInfoList;

// The texts point at literals, so a record owns nothing and must not be freed; values[1] stays
// zero from the value initialisation.
TermInfo Record(const VEXAllocator* allocator, const char* category, uint16_t key, uint64_t id3, uint64_t id4,
                bool lantrel = false) {
    TermInfo record{};
    record.key = key;
    record.values[0] = 111;  // not identifying
    record.values[2] = id3;
    record.values[3] = id4;
    record.allocator = allocator;
    record.text = const_cast<char*>("term");
    record.category_path = const_cast<char*>("Top/Spam");
    record.category_text = const_cast<char*>(category);
    record.from_lantrel = lantrel;
    return record;
}

TEST(TermFilters, ByCategoryAndExceptCategory) {
    vextest::CountingAllocator allocator;
    {
        auto spam = CFLibCheckContext::MakeFilter<CFLibCheckContext::TermFilterByCategory>(allocator, allocator, "Spam");
        auto not_spam =
            CFLibCheckContext::MakeFilter<CFLibCheckContext::TermFilterExceptCategory>(allocator, allocator, "Spam");
        // An empty or null name matches every category, even a null one, so the excluding filter
        // with an empty name rejects every record.
        auto any = CFLibCheckContext::MakeFilter<CFLibCheckContext::TermFilterByCategory>(allocator, allocator, "");
        auto none = CFLibCheckContext::MakeFilter<CFLibCheckContext::TermFilterExceptCategory>(allocator, allocator, "");
        auto missing =
            CFLibCheckContext::MakeFilter<CFLibCheckContext::TermFilterByCategory>(allocator, allocator, nullptr);
        // The name matches anywhere in the category and is case-sensitive: "Not Spam" contains
        // "Spam" and matches, while "spam" does not.
        struct {
            const char* category;
            bool spam;
        } cases[] = {{"Spam/Phishing", true}, {"Adult", false}, {"Not Spam", true}, {"spam", false}, {"", false},
                     {nullptr, false}};
        for (const auto& c : cases) {
            const TermInfo record = Record(allocator, c.category, 1, 2, 3);
            EXPECT_EQ(spam->Accept(record), c.spam) << (c.category ? c.category : "(null)");
            EXPECT_EQ(not_spam->Accept(record), !c.spam);
            EXPECT_TRUE(any->Accept(record));
            EXPECT_FALSE(none->Accept(record));
            EXPECT_TRUE(missing->Accept(record));
        }
        EXPECT_GT(allocator.live_blocks(), 0u);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);  // names and filters freed through the allocator
    allocator.FailAll();
    EXPECT_THROW(CFLibCheckContext::MakeFilter<CFLibCheckContext::TermFilterByCategory>(allocator, allocator, "x"),
                 VEXErrorException);
    allocator.FailNone();
    // The first allocation succeeds and the second throws, so the zero count below proves that the
    // block already obtained was given back.
    allocator.FailNth(2);  // the filter's block, then its name
    EXPECT_THROW(CFLibCheckContext::MakeFilter<CFLibCheckContext::TermFilterByCategory>(allocator, allocator, "x"),
                 VEXErrorException);
    allocator.FailNone();
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(TermFilters, IsNotNegativeComparesKeyAndBothIdentifyingValues) {
    vextest::CountingAllocator allocator;
    TermInfoList negatives(allocator);
    negatives.Append(Record(allocator, "A", 1, 10, 20));
    negatives.Append(Record(allocator, "B", 2, 30, 40));
    negatives.Append(Record(allocator, "C", 3, 50, 60));
    CFLibCheckContext::TermFilterIsNotNegative filter(&negatives);
    // A record is rejected when key, id3 and id4 all equal those of one listed record. The
    // category plays no part: "Other" is rejected with 1, 10, 20 although the list holds "A". The
    // last row takes its key from B and its values from C, so a match put together from two
    // records must not count.
    struct {
        uint16_t key;
        uint64_t id3, id4;
        bool accepted;
    } cases[] = {{1, 10, 20, false}, {2, 30, 40, false}, {3, 50, 60, false}, {1, 10, 21, true},
                 {1, 11, 20, true},  {4, 10, 20, true},  {2, 50, 60, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(filter.Accept(Record(allocator, "Other", c.key, c.id3, c.id4)), c.accepted)
            << c.key << " " << c.id3 << " " << c.id4;
    }
    // With no negatives there is nothing to match, so a record rejected above now passes.
    TermInfoList empty(allocator);
    CFLibCheckContext::TermFilterIsNotNegative accepts_all(&empty);
    EXPECT_TRUE(accepts_all.Accept(Record(allocator, "A", 1, 10, 20)));
}

TEST(TermFilters, OriginFiltersSplitAList) {
    vextest::CountingAllocator allocator;
    std::vector<TermInfo> records;
    for (int i = 0; i < 9; ++i) {
        // Indexes 0, 3 and 6 get the lantrel flag, which gives the 3 and 6 expected below.
        records.push_back(Record(allocator, "X", static_cast<uint16_t>(i), i, i, i % 3 == 0));
    }
    CFLibCheckContext::TermFilterTermsFromUpdate from_update;
    CFLibCheckContext::TermFilterTermsFromLantrel from_lantrel;
    int updates = 0, lantrel = 0;
    for (const auto& record : records) {
        // Exactly one of the two filters must accept a record, so none is lost or counted twice.
        EXPECT_NE(from_update.Accept(record), from_lantrel.Accept(record));
        updates += from_update.Accept(record);
        lantrel += from_lantrel.Accept(record);
    }
    EXPECT_EQ(updates, 6);
    EXPECT_EQ(lantrel, 3);
}

TEST(TermInfoList, OwnsCopiesOfTheTextsAndDestroyFreesThem) {
    vextest::CountingAllocator allocator;
    {
        TermInfoList list(allocator);
        for (int i = 0; i < 20; ++i) {
            list.Append(Record(allocator, "Spam", 1, 2, 3));
        }
        ASSERT_EQ(list.Count(), 20);
        EXPECT_STREQ(list[19].category_text, "Spam");
        EXPECT_NE(list[19].text, Record(allocator, "Spam", 1, 2, 3).text);  // its own copy
        EXPECT_EQ(allocator.live_blocks(), 61u);  // 20 records of three texts, and the storage
        // Destroy releases the storage along with the texts, yet the list can be filled again
        // afterwards.
        list.Destroy();
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(allocator.live_blocks(), 0u);
        // A null text stays null instead of becoming an empty copy.
        list.Append(Record(allocator, nullptr, 1, 2, 3));
        EXPECT_EQ(list[0].category_text, nullptr);
        // The failed Append must leave the count at 1 and free the two texts it had already
        // copied, or the final block count would not be zero.
        allocator.FailNth(3);  // the third text of the next record
        EXPECT_THROW(list.Append(Record(allocator, "A", 1, 2, 3)), VEXErrorException);
        allocator.FailNone();
        EXPECT_EQ(list.Count(), 1);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
}

}  // namespace
