#include "wobl/array.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

TEST(WoblArray, GrowthRule) {
    vextest::CountingAllocator allocator;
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
    EXPECT_EQ(allocator.live_blocks(), 1u);
}

TEST(WoblArray, GrowKeepsItemsAndFailsCleanly) {
    vextest::CountingAllocator allocator;
    wobl::array<char> bytes(allocator);
    ASSERT_EQ(bytes.Append("hello", 5), 0);
    allocator.FailAll();
    EXPECT_EQ(bytes.Grow(1000), 3);
    EXPECT_EQ(bytes.capacity(), 256);
    EXPECT_TRUE(bytes.is_inline());
    allocator.FailNone();
    ASSERT_EQ(bytes.Grow(1000), 0);
    EXPECT_FALSE(bytes.is_inline());
    EXPECT_EQ(std::memcmp(bytes.data(), "hello", 5), 0);
    EXPECT_EQ(bytes.Grow(INT64_MAX), 1);  // the growth would overflow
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
    EXPECT_EQ(bytes.capacity(), 1000);
    EXPECT_EQ(bytes.size(), 1000);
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
    EXPECT_EQ(items.history_count(), 16);
    EXPECT_EQ(items.history(15), 64);
    EXPECT_EQ(items.history(14), 100);

    // Capacities whose byte size would pass 2^64 are refused before allocating.
    EXPECT_EQ(items.Reserve(int64_t{1} << 62), 1);
    wobl::array<uint64_t> wide(allocator);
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
    EXPECT_EQ(slots.capacity(), 100);
    EXPECT_EQ(slots[0], &b);
    EXPECT_EQ(slots[1], &a);
}

TEST(WoblArray, IndexCheckLogsAndGoesOn) {
    vextest::CountingAllocator allocator;
    wobl::array<char> bytes(allocator);
    bytes.Resize(1);
    vextest::LogCapture log;
    (void)bytes[1];
    EXPECT_TRUE(log.Contains(
        "VEX_FALSE_CONDITION_INDICATION at lib/wobl/include/wobl/array:827, condition: nindex < ncount && nindex >= 0"));
}

}  // namespace
