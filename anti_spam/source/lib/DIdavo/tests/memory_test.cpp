/*
 * Tests the typed memory helpers on top of an allocator that counts calls and can be told to
 * refuse. Array sizes are checked for overflow before the allocator is asked, and failed requests
 * must leave the existing array with its owner. The object helpers are followed through
 * construction, deletion through a base class, a throwing constructor and lack of memory, with a
 * live-object counter and a leak report as evidence.
 */
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "testing/engine/counting_allocator.h"

namespace {

using vextest::CountingAllocator;

// Three 64-bit fields, so each element takes 24 bytes; the overflow cases below depend on that
// size.
struct Record {
    uint64_t a, b, c;
};

TEST(Memory, RefusesArraysWhoseByteSizeWouldWrap) {
    CountingAllocator alloc;
    auto* kept = vex::NewArray<Record>(alloc, 4);
    ASSERT_NE(kept, nullptr);
    std::memset(kept, 0x5A, 4 * sizeof(Record));
    // Drops the count of the allocation just made, so the later total covers only the refused
    // requests.
    alloc.ResetCounts();

    // Each count times 24 bytes wraps to a small size (or exactly to a power of two) in 64 bits.
    const size_t counts[] = {SIZE_MAX, SIZE_MAX / sizeof(Record) + 1, (SIZE_MAX / 8) + 1, size_t{1} << 62};
    // With 24-byte elements, SIZE_MAX / 24 + 1 elements need 2^64 + 8 bytes, which would wrap to
    // 8, and 2^62 elements would wrap to 0. An unchecked product would then get a tiny block for a
    // huge array.
    for (size_t count : counts) {
        SCOPED_TRACE(count);
        EXPECT_EQ(vex::NewArray<Record>(alloc, count), nullptr);
        EXPECT_EQ(vex::NewZeroedArray<Record>(alloc, count), nullptr);
        EXPECT_EQ(vex::ResizeArray(alloc.get(), kept, count), nullptr);
    }
    // The allocator never saw a wrapped size, and the array refused a resize is intact.
    EXPECT_EQ(alloc.alloc_calls() + alloc.realloc_calls(), 0u);
    for (size_t i = 0; i < 4 * sizeof(Record); ++i)
        ASSERT_EQ(reinterpret_cast<uint8_t*>(kept)[i], 0x5A) << i;

    size_t bytes = 0;
    // The extra bytes count towards the limit as well: (2^60 - 1) * 16 is 2^64 - 16 and still
    // fits, but adding 16 reaches 2^64.
    EXPECT_FALSE(vex::ArrayBytes(SIZE_MAX / 16, 16, &bytes, 16));
    EXPECT_TRUE(vex::ArrayBytes(3, 24, &bytes, 5));
    // 3 * 24 + 5 = 77.
    EXPECT_EQ(bytes, 77u);

    Record* grown = vex::ResizeArray(alloc.get(), kept, 8);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(alloc.live_bytes(), 8 * sizeof(Record));
    // Looks at the last byte of the fourth record, index 95, to show that the old contents moved
    // along with the larger block.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(grown)[4 * sizeof(Record) - 1], 0x5A);
    // A refusal by the allocator itself also leaves the array with its owner.
    alloc.FailAll();
    EXPECT_EQ(vex::ResizeArray(alloc.get(), grown, 16), nullptr);
    alloc.FailNone();
    // The refused resize did not free anything, so the block is still owned here and has to be
    // released.
    VEXFree(alloc, grown);
    EXPECT_EQ(alloc.LeakReport(), "");
}

// The counter goes up only after the check, so a constructor that throws leaves it unchanged,
// matching the destructor that will not run. The virtual destructor is what lets Delete destroy a
// derived object through this type.
struct Tracked {
    static inline int live = 0;
    explicit Tracked(int v) : value(v) {
        if (v < 0)
            throw std::runtime_error("negative");
        ++live;
    }
    virtual ~Tracked() { --live; }
    int value;
};

// Takes up space in front of Tracked inside Both, so that a Tracked pointer to such an object does
// not point at its start.
struct Other {
    virtual ~Other() = default;
    uint64_t filler = 7;
};

// Seen through its second base, the object's address is not its block's.
struct Both : Other, Tracked {
    Both() : Tracked(1) {}
};

TEST(Memory, NewAndDeleteKeepTheBlockWithTheObject) {
    CountingAllocator alloc;

    Tracked* made = vex::New<Tracked>(alloc, 5);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->value, 5);
    vex::Delete(alloc.get(), made);
    vex::Delete<Tracked>(alloc, nullptr);

    Tracked* base = vex::New<Both>(alloc);
    // dynamic_cast to void* yields the start of the complete object. The assertion makes sure the
    // two addresses really differ, or the deletion below would prove nothing.
    ASSERT_NE(static_cast<void*>(base), dynamic_cast<void*>(base));
    // Delete has to find the start of the block from the base pointer; the allocator never handed
    // out the base's own address.
    vex::Delete(alloc.get(), base);
    EXPECT_EQ(Tracked::live, 0);

    // The exception reaches the caller, and the block obtained for the object must go back first;
    // the leak report at the end would show it otherwise.
    EXPECT_THROW((void)vex::New<Tracked>(alloc, -1), std::runtime_error);

    alloc.FailAll();
    EXPECT_EQ(vex::New<Tracked>(alloc, 1), nullptr);
    try {
        vex::NewOrThrow<Tracked>(alloc, 1);
        ADD_FAILURE() << "no exception";
    } catch (const VEXErrorException& e) {
        EXPECT_EQ(e.code, VEX_ERROR_NO_MEMORY);
    }
    // The second template argument selects the exception thrown when memory runs out. The extra
    // parentheses keep the comma between template arguments from splitting the macro's arguments.
    EXPECT_THROW((vex::NewOrThrow<Tracked, ThrowBadAlloc>(alloc, 1)), std::bad_alloc);
    alloc.FailNone();

    EXPECT_EQ(Tracked::live, 0);
    EXPECT_EQ(alloc.LeakReport(), "");
}

}  // namespace
