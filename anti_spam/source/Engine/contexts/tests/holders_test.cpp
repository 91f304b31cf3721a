/*
 * Checks that AllocatorBuffer hands out zeroed memory, returns its blocks to the allocator and
 * stays empty after a refused request, with a counting allocator to show leaks and needless calls.
 */
#include <gtest/gtest.h>

#include "DIdavo/AllocatorHolders.h"
#include "testing/engine/counting_allocator.h"

namespace {

TEST(AllocatorBuffer, HoldsZeroedBlocksAndGivesThemBackOnce) {
    vextest::CountingAllocator allocator;
    {
        AllocatorBuffer buffer(allocator.get());
        EXPECT_FALSE(buffer.AllocateZeroed(0));
        ASSERT_TRUE(buffer.AllocateZeroed(64));
        EXPECT_EQ(buffer.length(), 64u);
        for (size_t i = 0; i < 64; ++i)
            EXPECT_EQ(buffer.as<unsigned char>()[i], 0);
        // A second block replaces the first.
        ASSERT_TRUE(buffer.AllocateZeroed(16));
        // One live block means the 64-byte block went back when the 16-byte one took its place.
        EXPECT_EQ(allocator.live_blocks(), 1u);
        buffer.Free();
        buffer.Free();
        EXPECT_EQ(buffer.data(), nullptr);
        EXPECT_EQ(buffer.length(), 0u);
        ASSERT_TRUE(buffer.AllocateZeroed(8));
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);

    allocator.FailAll();
    AllocatorBuffer refused(allocator.get());
    EXPECT_FALSE(refused.AllocateZeroed(8));
    EXPECT_EQ(refused.data(), nullptr);
    EXPECT_EQ(refused.length(), 0u);
    AllocatorBuffer without_allocator;
    EXPECT_FALSE(without_allocator.AllocateZeroed(8));
}

TEST(AllocatorBuffer, RefusesArraysWhoseSizeWraps) {
    vextest::CountingAllocator allocator;
    AllocatorBuffer buffer(allocator.get());
    ASSERT_TRUE(buffer.AllocateZeroedArray<uint32_t>(4));
    EXPECT_EQ(buffer.length(), 16u);
    // Zeroed counts make alloc_calls() cover the refused request alone. With a 64-bit size_t the
    // count is 2^61 + 1, and times 8 that is 2^64 + 8, which wraps to 8.
    allocator.ResetCounts();
    // Eight bytes an element: this count wraps to an eight-byte block.
    EXPECT_FALSE(buffer.AllocateZeroedArray<uint64_t>(SIZE_MAX / 8 + 2));
    EXPECT_EQ(allocator.alloc_calls(), 0u);
    // The refused request also gave up the 16-byte block held before it.
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
