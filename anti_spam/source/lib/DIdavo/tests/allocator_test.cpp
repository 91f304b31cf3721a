/*
 * Runs the allocation wrappers against a counting allocator that tracks live bytes, call numbers
 * and refusals, so a lost block or an unexpected call shows up as a wrong number. The current
 * allocator and the failure counter are shared by the whole process. Counter checks therefore
 * compare with a value read just before, and the test that installs its own allocator sets null
 * again before that object goes out of scope. Blocks go back through the same allocator that gave
 * them.
 */
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/VEXAllocator.h"
#include "testing/engine/counting_allocator.h"

namespace {

using vextest::CountingAllocator;

TEST(Allocator, DuplicatesTextsWithTheirTerminator) {
    CountingAllocator alloc;

    char* copy = VEXStrdup(alloc, "abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    // Three characters plus the terminator make 4 bytes.
    EXPECT_EQ(alloc.live_bytes(), 4u);
    VEXFree(alloc, copy);

    // A null text still gives a terminated block; only the OrNull variant passes null on.
    char* empty = VEXStrdup(alloc, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_EQ(alloc.live_bytes(), 1u);
    VEXFree(alloc, empty);

    // The duplications above have already counted as allocations, so the counts must be cleared
    // before zero calls can be expected.
    alloc.ResetCounts();
    EXPECT_EQ(VEXStrdupOrNull(alloc, nullptr), nullptr);
    EXPECT_EQ(alloc.alloc_calls(), 0u);

    wchar_t* wide = VEXWcsdup(alloc, L"xy");
    ASSERT_NE(wide, nullptr);
    // Two wide characters plus the terminator at 4 bytes each make 12, so this figure holds only
    // where wchar_t is 4 bytes wide, as on Linux.
    EXPECT_EQ(alloc.live_bytes(), 12u);
    EXPECT_EQ(std::wcscmp(wide, L"xy"), 0);
    VEXFree(alloc, wide);
    wchar_t* wempty = VEXWcsdup(alloc, nullptr);
    ASSERT_NE(wempty, nullptr);
    EXPECT_EQ(alloc.live_bytes(), 4u);
    EXPECT_EQ(wempty[0], L'\0');
    VEXFree(alloc, wempty);

    EXPECT_EQ(alloc.LeakReport(), "");
}

TEST(Allocator, PassesRequestsAndNullsThrough) {
    CountingAllocator alloc;

    // Even a null block is handed on to the allocator, which counts the call.
    VEXFree(alloc, nullptr);
    EXPECT_EQ(alloc.free_calls(), 1u);
    VEXFree(vex_default_allocator(), nullptr);

    auto* block = static_cast<unsigned char*>(VEXCalloc(alloc, 64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0) << i;
    block = static_cast<unsigned char*>(VEXRealloc(alloc, block, 128));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(alloc.live_bytes(), 128u);
    VEXFree(alloc, block);

    // Refusals come back as null and leave nothing behind.
    alloc.FailAll();
    EXPECT_EQ(VEXMalloc(alloc, 8), nullptr);
    EXPECT_EQ(VEXCalloc(alloc, 8), nullptr);
    EXPECT_EQ(VEXStrdup(alloc, "x"), nullptr);
    EXPECT_EQ(VEXWcsdup(alloc, L"x"), nullptr);
    alloc.FailNone();
    // A refused resize must leave the old block with its owner. The block is taken while requests
    // succeed, survives the refusal and is then freed by the caller, which brings the live count
    // to 0.
    void* kept = VEXMalloc(alloc, 8);
    alloc.FailAll();
    EXPECT_EQ(VEXRealloc(alloc, kept, 16), nullptr);
    alloc.FailNone();
    VEXFree(alloc, kept);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(Allocator, FailureCounterWrapsAtTenBits) {
    CountingAllocator alloc;
    alloc.FailAll();
    unsigned before = vex_allocator_failure_count();
    // The counter wraps at 1024, so 1030 refusals go once round and end 6 steps further on.
    for (int i = 0; i < 1030; ++i) ASSERT_EQ(VEXMalloc(alloc, 1), nullptr);
    EXPECT_EQ(vex_allocator_failure_count(), (before + 6) % 1024);

    // One refusal is one step, whichever wrapper asked.
    before = vex_allocator_failure_count();
    // Resizing a null block acts as a fresh allocation, so its refusal counts as one step like the
    // other two.
    VEXCalloc(alloc, 4);
    VEXStrdup(alloc, "a");
    VEXRealloc(alloc, nullptr, 4);
    EXPECT_EQ(vex_allocator_failure_count(), (before + 3) % 1024);

    // Successes leave it alone.
    alloc.FailNone();
    before = vex_allocator_failure_count();
    VEXFree(alloc, VEXMalloc(alloc, 4));
    EXPECT_EQ(vex_allocator_failure_count(), before);
}

TEST(Allocator, FailureCounterCountsEveryThreadsRefusals) {
    CountingAllocator alloc;
    alloc.FailAll();
    unsigned before = vex_allocator_failure_count();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) VEXMalloc(alloc, 16);
        });
    for (auto& thread : threads) thread.join();
    // 8 threads with 100 refusals each give 800 steps. That is less than a full round of 1024, so
    // a lost increment cannot hide behind the wrap.
    EXPECT_EQ(vex_allocator_failure_count(), (before + 800) % 1024);
}

TEST(Allocator, CurrentAllocatorDefaultsToTheHeapRecord) {
    // Holds only if no earlier test in the process has left its own allocator installed.
    const VEXAllocator* current = vex_get_allocator();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current, vex_default_allocator());
    EXPECT_EQ(vex_get_allocator(), current);

    CountingAllocator alloc;
    vex_set_allocator(alloc);
    EXPECT_EQ(vex_get_allocator(), alloc.get());

    // Resetting the default record does not change which allocator is current; setting null is
    // what selects the default again.
    vex_reset_default_allocator();
    EXPECT_EQ(vex_get_allocator(), alloc.get());
    EXPECT_EQ(vex_default_allocator(), current);  // the same static record comes back
    vex_set_allocator(nullptr);
    EXPECT_EQ(vex_get_allocator(), current);
}

TEST(Allocator, DefaultRecordKeepsBlockOnZeroSizeResize) {
    const VEXAllocator* heap = vex_default_allocator();
    char* block = static_cast<char*>(VEXMalloc(heap, 4));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abc", 4);
    // The record promises "null means untouched"; a resize to 0 must not free the block behind it.
    block = static_cast<char*>(VEXRealloc(heap, block, 0));
    ASSERT_NE(block, nullptr);
    VEXFree(heap, block);
}

TEST(CountingAllocator, RefusesTheNthCallOnceOrFromThenOn) {
    CountingAllocator alloc;
    alloc.FailNth(2);
    void* first = VEXMalloc(alloc, 1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(VEXMalloc(alloc, 1), nullptr);
    void* third = VEXMalloc(alloc, 1);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(alloc.refused(), 1u);

    // Counting starts afresh here: the next request is number 1 and passes, while the one after it
    // and the resize are both refused.
    alloc.FailFrom(2);
    void* again = VEXMalloc(alloc, 1);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(VEXMalloc(alloc, 1), nullptr);
    EXPECT_EQ(VEXRealloc(alloc, again, 4), nullptr);

    EXPECT_EQ(alloc.live_blocks(), 3u);
    // The refused second request leaves no gap in the numbering, and the refused resize leaves its
    // block at 1 byte.
    EXPECT_EQ(alloc.LeakReport(), "1 bytes from allocation 1\n1 bytes from allocation 2\n1 bytes from allocation 3\n");
    for (void* block : {first, third, again}) VEXFree(alloc, block);
    EXPECT_EQ(alloc.LeakReport(), "");
}

}  // namespace
