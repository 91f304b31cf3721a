/*
 * Checks wobl::array from the outside: how capacity grows, when items sit in the 256 bytes inside
 * the array and when in a heap block, and what a failed call leaves behind. Memory comes from a
 * CountingAllocator, whose FailAll and FailNone switch allocation failure on and off and whose
 * live_blocks shows leaks. The first group of tests uses plain element types, the second uses
 * Item, whose copy constructor can throw on demand. Item's counters are static and shared between
 * tests, so a test that arms copies_left must set it back to -1.
 */
#include "wobl/array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

TEST(WoblArray, GrowthRule) {
    vextest::CountingAllocator allocator;
    // Past the inline capacity the result is the request plus half of it, and at least 100, for
    // requests up to 511; from 512 on it is the request plus a tenth. 65 + 32 = 97 is lifted to
    // 100, 99 + 49 = 148 and 511 + 255 = 766, but 512 + 51 = 563. A request of 64 still fits and
    // changes nothing.
    struct {
        int64_t request, capacity;
    } cases[] = {{64, 64}, {65, 100}, {99, 148}, {341, 511}, {511, 766}, {512, 563}, {600, 660}};
    for (const auto& c : cases) {
        wobl::array<uint32_t> items(allocator);
        EXPECT_EQ(items.capacity(), 64);
        ASSERT_EQ(items.Grow(c.request), 0);
        EXPECT_EQ(items.capacity(), c.capacity) << c.request;
    }
    wobl::array<uint64_t> wide(allocator);
    EXPECT_EQ(wide.capacity(), 32);
    wobl::array<char> bytes(allocator);
    EXPECT_EQ(bytes.capacity(), 256);
    ASSERT_EQ(bytes.Grow(257), 0);
    EXPECT_EQ(bytes.capacity(), 385);
    // Each items array freed its block at the end of its loop round and wide never left its inline
    // storage, so the one live block belongs to bytes.
    EXPECT_EQ(allocator.live_blocks(), 1u);
}

TEST(WoblArray, GrowKeepsItemsAndFailsCleanly) {
    vextest::CountingAllocator allocator;
    wobl::array<char> bytes(allocator);
    ASSERT_EQ(bytes.Append("hello", 5), 0);
    allocator.FailAll();
    // A refused block gives 3 and leaves the array as it was, inline and at 256.
    EXPECT_EQ(bytes.Grow(1000), 3);
    EXPECT_EQ(bytes.capacity(), 256);
    EXPECT_TRUE(bytes.is_inline());
    allocator.FailNone();
    ASSERT_EQ(bytes.Grow(1000), 0);
    EXPECT_FALSE(bytes.is_inline());
    EXPECT_EQ(std::memcmp(bytes.data(), "hello", 5), 0);
    EXPECT_EQ(bytes.Grow(INT64_MAX), 1);  // the growth would overflow
    // 1000 + 100 from the growth before; the refused call changed nothing.
    EXPECT_EQ(bytes.capacity(), 1100);
}

TEST(WoblArray, ResizeZeroesAndShrinkReturnsInside) {
    vextest::CountingAllocator allocator;
    wobl::array<char> bytes(allocator);
    ASSERT_EQ(bytes.Resize(3000), 0);
    for (int64_t i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes.data()[i], 0);
    }
    std::memcpy(bytes.data(), "abc", 3);
    ASSERT_EQ(bytes.Shrink(1000), 0);  // still on the heap, but no larger than asked
    // Shrinking adds no margin: the rule for growing would have turned 1000 into 1100.
    EXPECT_EQ(bytes.capacity(), 1000);
    EXPECT_EQ(bytes.size(), 1000);
    // Three bytes fit the inline storage, so the contents move back and the block is freed while
    // the array still exists.
    ASSERT_EQ(bytes.Shrink(3), 0);
    EXPECT_TRUE(bytes.is_inline());
    EXPECT_EQ(bytes.capacity(), 256);
    EXPECT_EQ(bytes.size(), 3);
    EXPECT_EQ(std::memcmp(bytes.data(), "abc", 3), 0);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(WoblArray, ClearFreesTheHeapAndRecordsCapacities) {
    vextest::CountingAllocator allocator;
    wobl::array<uint32_t> items(allocator);
    ASSERT_EQ(items.Resize(65), 0);
    EXPECT_EQ(allocator.live_blocks(), 1u);
    items.Clear();
    EXPECT_EQ(items.size(), 0);
    EXPECT_EQ(items.capacity(), 64);
    EXPECT_TRUE(items.is_inline());
    EXPECT_EQ(allocator.live_blocks(), 0u);
    // The history begins with the inline capacity, then has the growth to 100 and the return to
    // 64, oldest first.
    ASSERT_EQ(items.history_count(), 3);
    EXPECT_EQ(items.history(0), 64);
    EXPECT_EQ(items.history(1), 100);
    EXPECT_EQ(items.history(2), 64);
}

TEST(WoblArray, ReserveRecordsEveryChangeInTheRing) {
    vextest::CountingAllocator allocator;
    wobl::array<uint32_t> items(allocator);
    ASSERT_EQ(items.Reserve(65), 0);
    EXPECT_EQ(items.capacity(), 100);
    ASSERT_EQ(items.Reserve(80), 0);  // enough already: no change, nothing recorded
    ASSERT_EQ(items.Reserve(600), 0);
    EXPECT_EQ(items.capacity(), 660);
    items.Clear();
    EXPECT_EQ(items.capacity(), 64);
    ASSERT_EQ(items.history_count(), 4);
    const int64_t expected[] = {64, 100, 660, 64};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(items.history(i), expected[i]);
    }
    for (int i = 0; i < 20; ++i) {  // the ring keeps the last 16
        ASSERT_EQ(items.Reserve(65), 0);
        items.Clear();
    }
    // Four entries plus two for each of the 20 rounds make 44, of which 16 remain. A round ends
    // with 100 and then 64, so these two sit at 14 and 15.
    EXPECT_EQ(items.history_count(), 16);
    EXPECT_EQ(items.history(15), 64);
    EXPECT_EQ(items.history(14), 100);

    // Capacities whose byte size would pass 2^64 are refused before allocating.
    EXPECT_EQ(items.Reserve(int64_t{1} << 62), 1);
    wobl::array<uint64_t> wide(allocator);
    // 2^61 items of 8 bytes are 2^64 bytes, just as 2^62 items of 4 bytes are: one more than a
    // 64-bit size can hold.
    EXPECT_EQ(wide.Reserve(int64_t{1} << 61), 1);
    EXPECT_EQ(wide.capacity(), 32);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(WoblArray, InsertAt) {
    vextest::CountingAllocator allocator;
    wobl::array<void*> slots(allocator);
    int a, b, c;
    ASSERT_EQ(slots.InsertAt(0, &a), 0);
    ASSERT_EQ(slots.InsertAt(7, &c), 0);  // beyond the count: appended
    ASSERT_EQ(slots.InsertAt(1, &b), 0);
    ASSERT_EQ(slots.size(), 3);
    EXPECT_EQ(slots[0], &a);
    EXPECT_EQ(slots[1], &b);
    EXPECT_EQ(slots[2], &c);
    // Fills the 32 inline slots, 256 bytes of 8-byte pointers, so that the next insertion has to
    // allocate.
    for (int i = 3; i < 32; ++i) {
        ASSERT_EQ(slots.InsertAt(i, &a), 0);
    }
    EXPECT_TRUE(slots.is_inline());
    allocator.FailAll();
    vextest::LogCapture log;
    EXPECT_EQ(slots.InsertAt(0, &b), 3);  // full, and no memory: no line for an allocation failure
    EXPECT_EQ(slots.last_error(), 3);
    EXPECT_EQ(slots.size(), 32);
    EXPECT_TRUE(log.lines().empty());
    allocator.FailNone();
    ASSERT_EQ(slots.InsertAt(0, &b), 0);
    // 33 + 16 = 49 is lifted to the floor of 100.
    EXPECT_EQ(slots.capacity(), 100);
    EXPECT_EQ(slots[0], &b);
    EXPECT_EQ(slots[1], &a);
}

TEST(WoblArray, IndexCheckLogsAndGoesOn) {
    vextest::CountingAllocator allocator;
    wobl::array<char> bytes(allocator);
    // Index 1 is one past the only item but still inside the 256 inline bytes, so going on after
    // the log line reads the array's own storage.
    bytes.Resize(1);
    vextest::LogCapture log;
    (void)bytes[1];
    EXPECT_TRUE(log.Contains(
        "VEX_FALSE_CONDITION_INDICATION at lib/wobl/include/wobl/array:827, condition: nindex < ncount && nindex >= 0"));
}

}  // namespace

namespace {

// An item with a copy that can be made to throw, as the cloud records' copies do when memory runs
// out; it counts the items alive.
struct Item {
    static inline int alive = 0;
    static inline int copies_left = -1;  // -1: never throw

    explicit Item(int v) : value(v) { ++alive; }
    // The throw comes before ++alive because no destructor runs for an object whose constructor
    // threw; counting it first would leave alive too high. With copies_left at 2, two copies
    // succeed and the third throws.
    Item(const Item& other) : value(other.value) {
        if (copies_left == 0) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        if (copies_left > 0) {
            --copies_left;
        }
        ++alive;
    }
    // Assignment creates no item, so alive stays as it is. The declared copy constructor also
    // rules out an implicit move, so copies of temporaries count against copies_left too.
    Item& operator=(const Item&) = default;
    ~Item() { --alive; }

    int value;
    // Brings an item to 64 bytes together with the 4-byte value, so four of them fill the inline
    // storage.
    char padding[60] = {};
};

using Items = wobl::array<Item, wobl::detail::ResizeTraits<1>>;

std::vector<int> Values(const Items& items) {
    std::vector<int> out;
    for (const Item& item : items) {
        out.push_back(item.value);
    }
    return out;
}

TEST(WoblArrayOfRecords, GrowsWithoutAFloorAndKeepsOrderOnInsertion) {
    vextest::CountingAllocator allocator;
    {
        Items items(allocator);
        EXPECT_EQ(items.capacity(), 4);  // 256 bytes of 64-byte items
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(items.Append(Item(i)), 0);
        }
        EXPECT_EQ(items.capacity(), 7) << "1.5 times the count, no floor of 100";
        ASSERT_EQ(items.Insert(1, Item(9)), 0);
        ASSERT_EQ(items.Insert(100, Item(8)), 0) << "the position is clamped to the count";
        EXPECT_EQ(Values(items), (std::vector<int>{0, 9, 1, 2, 3, 4, 8}));
        Items copy(items);
        items.Remove(0);
        EXPECT_EQ(Values(copy), (std::vector<int>{0, 9, 1, 2, 3, 4, 8}));
        EXPECT_EQ(Values(items), (std::vector<int>{9, 1, 2, 3, 4, 8}));
        copy = items;
        EXPECT_EQ(Values(copy), Values(items));
        items.Clear();
        EXPECT_TRUE(items.is_inline());
        // items is empty and the temporaries are gone, so the six still alive belong to copy.
        EXPECT_EQ(Item::alive, 6);
    }
    // The inner scope has destroyed both arrays by now; anything left would be something they
    // failed to release.
    EXPECT_EQ(Item::alive, 0);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(WoblArrayOfRecords, AThrowingCopyBecomesTheCodeAndLeavesTheItems) {
    vextest::CountingAllocator allocator;
    {
        Items items(allocator);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(items.Append(Item(i)), 0);
        }
        // The growth copies the four items into new storage; the third copy fails.
        Item::copies_left = 2;
        // Built from an int, so it does not use up one of the two allowed copies.
        const Item extra(7);
        EXPECT_EQ(items.Append(extra), VEX_ERROR_NO_MEMORY);
        Item::copies_left = -1;
        EXPECT_EQ(items.last_error(), VEX_ERROR_NO_MEMORY);
        EXPECT_TRUE(items.is_inline());
        EXPECT_EQ(Values(items), (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(allocator.live_blocks(), 0u) << "the new storage is freed";

        allocator.FailAll();
        vextest::LogCapture log;
        EXPECT_EQ(items.Append(extra), VEX_ERROR_NO_MEMORY);
        EXPECT_TRUE(log.texts().empty()) << "no memory is not logged";
        allocator.FailNone();

        Item::copies_left = 1;
        // A constructor has no code to return, so the exception reaches the caller. One item was
        // copied before it, and the alive check below shows that this one was destroyed as well.
        EXPECT_THROW(Items copy(items), VEXErrorException);
        Item::copies_left = -1;
    }
    EXPECT_EQ(Item::alive, 0);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
