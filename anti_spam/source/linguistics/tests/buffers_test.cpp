/*
 * Pins down the memory behaviour of the buffers and the answers of their accessors at the edges.
 * Counting allocators show whether Clear keeps or frees memory, and can be told to refuse so that
 * failure paths run. The remaining cases check the logged line for a bad token index, the
 * collision rule of the hash, and the all-ones answer for missing words.
 */
#include "LingProcBuffers.h"

#include <gtest/gtest.h>

#include <string>

#include "LingCodes.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

TEST(LingProcBuffers, StringsLiveInReusedBlocks) {
    vextest::CountingAllocator allocator;
    LingProcBuffers buffers(allocator);
    const std::string big(5000, 'x');
    ASSERT_EQ(buffers.AddString(big.data(), big.size(), true), 0);
    ASSERT_NE(buffers.blocks, nullptr);
    EXPECT_EQ(buffers.blocks->capacity, 8153u);
    EXPECT_EQ(buffers.blocks->next, nullptr);
    const LingProcString s = buffers.String(0);
    EXPECT_EQ(s.length, 5000u);
    EXPECT_EQ(std::string(s.bytes, 5000), big);
    EXPECT_EQ(s.bytes[5000], '\0');
    const char* referenced = "referenced text";
    // A length of all ones asks for the string to be measured, giving 15 here; with the copy flag
    // false the entry keeps the caller's own pointer.
    ASSERT_EQ(buffers.AddString(referenced, ~uint64_t{0}, false), 0);
    EXPECT_EQ(buffers.String(1).bytes, referenced);
    EXPECT_EQ(buffers.String(1).length, 15u);
    ASSERT_EQ(buffers.AddMark(7, 0, 5), 0);
    buffers.tokenised = 1;

    // Taken before Clear, so that any allocation made by Clear or the following SetText would show
    // up as a difference.
    const uint64_t calls = allocator.alloc_calls();
    buffers.Clear();
    EXPECT_EQ(buffers.StringCount(), 0);
    EXPECT_EQ(buffers.marks.size(), 0);
    EXPECT_EQ(buffers.tokenised, 0);
    ASSERT_EQ(buffers.SetText(big.data(), big.size(), true), 0);
    EXPECT_EQ(allocator.alloc_calls(), calls);  // the block was kept

    allocator.FailAll();
    // 9000 bytes do not fit the kept block of 8153, so a new one is needed and the refusal has to
    // surface as an error code.
    const std::string bigger(9000, 'y');
    EXPECT_EQ(buffers.AddString(bigger.data(), bigger.size(), true), LP_NO_MEMORY);
}

TEST(LingProcBuffers, TokenAccessorLogsItsOwnLine) {
    LingProcBuffers buffers(vex_default_allocator());
    const LingProcToken token{"a", 0, 1, 0};
    ASSERT_EQ(buffers.tokens.Append(&token, 1), 0);
    vextest::LogCapture log;
    (void)buffers.Token(0);
    // The valid index must stay silent, so the line checked below can only come from index 1, one
    // past the single token.
    EXPECT_TRUE(log.lines().empty());
    (void)buffers.Token(1);
    EXPECT_TRUE(log.Contains(
        "VEX_FALSE_CONDITION_INDICATION at lib/wobl/include/wobl/array:834, condition: nindex < ncount && nindex >= 0"));
}

TEST(CLingProcArray, GrowsInStepsAndKeepsUpToItsLimit) {
    vextest::CountingAllocator allocator;
    CLingProcArray ids(allocator, 4, 4096, 20480);
    ASSERT_NE(ids.Reserve(5), nullptr);
    EXPECT_EQ(ids.Capacity(), 4096u);
    // One more than the reserved capacity is refused; the full 4096 is accepted.
    EXPECT_EQ(ids.Commit(4097), LP_BAD_ARGUMENT);
    ASSERT_EQ(ids.Commit(4096), 0);
    // Reserve counts from what is committed: 4096 + 16385 needs 20481, and the remainder 1 makes
    // the expected capacity 20481 + 4096 - 1 = 24576, six steps.
    ASSERT_NE(ids.Reserve(20481 - 4096), nullptr);
    EXPECT_EQ(ids.Capacity(), 20481u + 4096 - 20481 % 4096);  // whole steps past the need
    ids.Clear();
    EXPECT_EQ(ids.Capacity(), 0u);  // past the keep limit: freed

    // A step of 1 leaves 20480 unrounded, exactly at the keep limit, which still counts as within
    // it.
    CLingProcArray kept(allocator, 4, 1, 20480);
    ASSERT_NE(kept.Reserve(20480), nullptr);
    kept.Clear();
    EXPECT_EQ(kept.Capacity(), 20480u);
    allocator.FailAll();
    // A refused growth returns null and leaves the old block and its capacity in place.
    EXPECT_EQ(kept.Reserve(20481), nullptr);
    EXPECT_EQ(kept.Capacity(), 20480u);
}

TEST(ByteKeyHash, OneEntryPerSlot) {
    vextest::CountingAllocator allocator;
    ByteKeyHash hash;
    hash.Insert("a", 1, 1);
    EXPECT_EQ(hash.Find("a", 1), -1);  // no table
    hash.Init(allocator, 24);           // one slot: every key collides
    hash.Insert("first", 5, 10);
    // The slot is taken, so the later key is not stored and the earlier one is not displaced.
    hash.Insert("second", 6, 20);
    EXPECT_EQ(hash.Find("first", 5), 10);
    EXPECT_EQ(hash.Find("second", 6), -1);
    hash.Clear();
    EXPECT_EQ(hash.Find("first", 5), -1);
    hash.Free();
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(LingProcResult, AccessorsOutOfRangeGiveAllOnes) {
    LingProcResult result(vex_default_allocator());
    // Ids are written into reserved space first and count only once committed. The word record
    // then covers both, so lemma 1 of word 0 is 12.
    auto* id = static_cast<uint32_t*>(result.ids.Reserve(2));
    id[0] = 11;
    id[1] = 12;
    ASSERT_EQ(result.ids.Commit(2), 0);
    auto* word = static_cast<LingProcWord*>(result.words.Reserve(1));
    *word = LingProcWord{0, 2, 0};
    ASSERT_EQ(result.words.Commit(1), 0);
    EXPECT_EQ(result.GetLemmaCount(0), 2u);
    EXPECT_EQ(result.GetLemma(0, 1), 12u);
    EXPECT_EQ(result.GetLemmaCount(1), ~uint32_t{0});
    EXPECT_EQ(result.GetLemma(1, 0), ~uint32_t{0});
    result.Reset();
    EXPECT_EQ(result.WordCount(), 0u);
}

}  // namespace
