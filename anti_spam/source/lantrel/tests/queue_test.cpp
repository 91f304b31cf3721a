// The compiler's queues: trimming to the limits, the offline bases catching up, duplicates and
// the limits a configuration sets.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "lantrel/compiler/CompilerQueue.h"
#include "test_items.h"
#include "testing/engine/counting_allocator.h"

namespace lantrel {
namespace {

// Fills a compiler queue with terms and image signatures and checks what trimming, the offline
// base stamp and the duplicate search make of it. Entries are identified by their time stamps, so
// Stamps shows in one comparison what was left and in which order. A separate test applies a
// configuration list to CompilerLimits, the values that TrimQueue works with.
class Queue : public testing::Test {
protected:
    void Add(dwc::BaseItem item, uint64_t timestamp) {
        CompilerQueueEntry entry(alloc_);
        entry.item = item;
        entry.timestamp = timestamp;
        queue_.push_back(entry);
    }
    std::vector<uint64_t> Stamps() const {
        std::vector<uint64_t> stamps;
        for (const CompilerQueueEntry& entry : queue_) stamps.push_back(entry.timestamp);
        return stamps;
    }

    vextest::CountingAllocator alloc_;
    // The queue takes its memory from alloc_, so it must stay declared after it.
    CompilerQueue queue_ = MakeList<CompilerQueueEntry>(alloc_);
};

TEST_F(Queue, TrimmingKeepsTheNewestOfEachKindAndNeverDropsUncountedOnes) {
    CompilerLimits limits;
    limits.values[CompilerLimits::kMaxTerms] = 2;
    limits.values[CompilerLimits::kMaxIVH1] = 1;
    // Of the terms 1 to 5, a limit of 2 leaves 4 and 5. Of the two type 1 images, a limit of 1
    // leaves stamp 8. Type 5 has no limit here, so 6 and 9 both stay, and the order of the queue
    // is kept.
    for (uint64_t stamp = 1; stamp <= 5; ++stamp) Add(MakeTerm(alloc_, std::to_string(stamp).c_str(), {}), stamp);
    Add(MakeIvh(alloc_, 5), 6);
    Add(MakeIvh(alloc_, 1, "a"), 7);
    Add(MakeIvh(alloc_, 1, "b"), 8);
    Add(MakeIvh(alloc_, 5), 9);
    TrimQueue(queue_, limits);
    EXPECT_EQ(Stamps(), (std::vector<uint64_t>{4, 5, 6, 8, 9}));
    EXPECT_STREQ(queue_[0].item.Get_PlainTerm()->TermValue.Text(), "4");
}

TEST_F(Queue, TheOfflineBasesRemoveEntriesAtOrBelowTheirStamp) {
    // 150 is queued behind 300, so removal cannot stop at the first newer entry. The bound itself
    // counts too: 200 goes.
    for (uint64_t stamp : {100, 200, 300, 150}) Add(MakeTerm(alloc_, std::to_string(stamp).c_str(), {}), stamp);
    RemoveUpTo(queue_, 200);
    EXPECT_EQ(Stamps(), (std::vector<uint64_t>{300}));
    EXPECT_TRUE(HoldsItem(queue_, MakeTerm(alloc_, "300", {})));
    // The text is the same but the TTL is 1 instead of 0, which makes it another item.
    EXPECT_FALSE(HoldsItem(queue_, MakeTerm(alloc_, "300", {}, 1)));
}

TEST(CompilerLimits, ConfigurationItemsOverwriteTheirLimitsALaterOneWinning) {
    vextest::CountingAllocator alloc;
    dwc::ClientConfigList list(alloc);
    const auto add = [&](int32_t alternative, uint32_t value) {
        dwc::ClientConfigItem& item = list.EmplaceBack(alloc);
        item.Select(alternative);
        // The visitor is compiled for each type an item can hold, so the type test must be made at
        // compile time for the assignment to be valid.
        item.ForValue([&](auto& held) {
            if constexpr (std::is_same_v<std::decay_t<decltype(held)>, uint32_t>) held = value;
        });
    };
    add(1, 50);
    add(2, 7);
    add(2, 9);
    add(13, 11);
    add(18, 3);
    add(12, 1);  // the keep-alive interval is the transport's
    CompilerLimits limits;
    ApplyConfig(limits, list);
    // Item 2 is given as 7 and then 9, and 9 stays at index 0. Item 1 sets index 1 to 50, item 13
    // sets index 4 to 11 and item 18 sets index 7 to 3. The rest keep their default of 10000.
    const uint32_t expected[CompilerLimits::kCount] = {9, 50, 10000, 10000, 11, 10000, 10000, 3};
    for (int i = 0; i < CompilerLimits::kCount; ++i) EXPECT_EQ(limits.values[i], expected[i]) << i;
}

}  // namespace
}  // namespace lantrel
