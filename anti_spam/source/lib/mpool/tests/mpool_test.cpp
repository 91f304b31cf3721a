/*
 * Pins down a block-based memory pool by exact numbers: chunk sizes, block growth, reuse of freed
 * chunks, logged damage and failed allocations. Each test builds its own pool over its own
 * counting allocator, whose byte and call counts tell when the pool went back to it for memory.
 * Some tests read or overwrite the words in front of a payload, which ties them to the pool's
 * chunk layout.
 */
#include "mpool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

// Bytes the pool takes for one more block beyond the block's data; the totals below add it once
// per new block.
constexpr size_t kDescriptor = 40;

// Reads the chunk size from the 8 bytes just before the payload, so the pointer must be a non-null
// one from the pool.
uint64_t ChunkSizeOf(const void* payload) {
    uint64_t size;
    std::memcpy(&size, static_cast<const uint8_t*>(payload) - 8, 8);
    return size;
}

TEST(Mpool, ChunkSizes) {
    vextest::CountingAllocator allocator;
    mpool* pool = mpool_create(allocator, 4096, "sizes");
    ASSERT_NE(pool, nullptr);
    const struct {
        size_t request, chunk;
    } cases[] = {{0, 32}, {1, 24}, {8, 24}, {9, 32}, {100, 120}};
    // A request is rounded up to 8 and gets 16 bytes on top: 100 becomes 104 + 16 = 120. Zero is
    // the exception and gets 32, as 9 does.
    for (const auto& c : cases) {
        void* p = mpool_alloc(pool, c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(ChunkSizeOf(p), c.chunk) << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    }
    // Chunk sizes that would wrap give null instead of a short chunk.
    EXPECT_EQ(mpool_alloc(pool, SIZE_MAX - 4), nullptr);
    // Rounding alone does not wrap here: 2^64 - 23 goes up to 2^64 - 16, and adding the 16 bytes
    // then gives 0.
    EXPECT_EQ(mpool_alloc(pool, SIZE_MAX - 22), nullptr);
    EXPECT_EQ(mpool_calloc(pool, SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(mpool_alloc(nullptr, 8), nullptr);
    mpool_destroy(pool);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(Mpool, BlocksDoubleAndClearKeepsTheFirst) {
    vextest::CountingAllocator allocator;
    mpool* pool = mpool_create(allocator, 4096, "blocks");
    ASSERT_NE(pool, nullptr);
    const size_t base = allocator.live_bytes();
    ASSERT_NE(mpool_alloc(pool, 5000), nullptr);
    // 5000 needs 5016 bytes, more than the first block's 4096, so the next block doubles to 8192.
    EXPECT_EQ(allocator.live_bytes() - base, 8192 + kDescriptor);
    ASSERT_NE(mpool_alloc(pool, 20000), nullptr);
    // Doubling to 16384 is too small for 20000 + 16, so the block gets exactly the 20016 bytes
    // needed.
    EXPECT_EQ(allocator.live_bytes() - base, 8192 + 20016 + 2 * kDescriptor);
    size_t total = 1;
    // The limit of 4096 leaves room for just the first block; the 1 put in total beforehand shows
    // that the call overwrites it.
    mpool_clear(pool, 4096, &total);
    EXPECT_EQ(total, 4096u);
    EXPECT_EQ(allocator.live_bytes(), base);

    // 4096, 8192 and 16384: both newer blocks go.
    ASSERT_NE(mpool_alloc(pool, 5000), nullptr);
    // Growth starts again from the remaining 4096 block: 9016 bytes do not fit 8192, so this block
    // is 16384.
    ASSERT_NE(mpool_alloc(pool, 9000), nullptr);
    EXPECT_EQ(allocator.live_bytes() - base, 8192 + 16384 + 2 * kDescriptor);
    mpool_clear(pool, 4096, &total);
    EXPECT_EQ(total, 4096u);
    mpool_destroy(pool);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(Mpool, FreedChunksAreReusedWholeAndFirstFit) {
    vextest::CountingAllocator allocator;
    mpool* pool = mpool_create(allocator, 4096, "reuse");
    void* a = mpool_alloc(pool, 48);  // a 64-byte chunk
    void* b = mpool_alloc(pool, 8);
    mpool_free(pool, a);
    // 49 rounds to 56 and needs a 72-byte chunk, so it is cut right behind b, whose own chunk is
    // 24 bytes.
    EXPECT_EQ(mpool_alloc(pool, 49), static_cast<uint8_t*>(b) + 24);  // does not fit the freed chunk
    EXPECT_EQ(mpool_alloc(pool, 10), a);
    // The request for 10 needs 32 bytes, yet the chunk keeps its 64: a reused chunk is not split.
    EXPECT_EQ(ChunkSizeOf(a), 64u);

    void* c = mpool_alloc(pool, 8);
    mpool_free(pool, c);
    {
        vextest::LogCapture log;
        mpool_free(pool, c);
        EXPECT_TRUE(log.Contains("VEX_ERROR_INDICATION at lib/mpool/mpool:558"));
    }
    EXPECT_EQ(mpool_alloc(pool, 8), c);
    EXPECT_NE(mpool_alloc(pool, 8), c);  // the double free did not list it twice
    mpool_destroy(pool);
}

TEST(Mpool, DamageIsLoggedAndSurvived) {
    vextest::CountingAllocator allocator;
    mpool* pool = mpool_create(allocator, 4096, "damage");
    int outside = 0;
    auto* p = static_cast<uint64_t*>(mpool_alloc(pool, 32));
    auto* q = static_cast<uint64_t*>(mpool_alloc(pool, 32));
    vextest::LogCapture log;
    mpool_free(pool, &outside);
    EXPECT_EQ(mpool_realloc(pool, &outside, 8), nullptr);
    // The tag is the word 16 bytes before the payload, ahead of the size word.
    p[-2] = 0x1234;  // neither tag
    mpool_free(pool, p);
    EXPECT_EQ(mpool_realloc(pool, p, 8), nullptr);
    mpool_free(pool, q);
    q[-2] = 0x1234;  // a free list entry without the free tag
    // The chunk of q would be large enough, so getting another address shows that the damaged
    // entry was passed over.
    EXPECT_NE(mpool_alloc(pool, 8), q);
    // One entry per faulty call, in call order: two with a foreign pointer, two with a spoilt tag,
    // one from the search of the free list.
    const char* expected[] = {":531", ":468", ":564", ":490", ":247"};
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 5u);
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], std::string("VEX_ERROR_INDICATION at lib/mpool/mpool") + expected[i]);
    }
    mpool_destroy(pool);
}

TEST(Mpool, Realloc) {
    vextest::CountingAllocator allocator;
    mpool* pool = mpool_create(allocator, 4096, "realloc");
    auto* p = static_cast<char*>(mpool_alloc(pool, 40));
    std::memcpy(p, "0123456789", 10);
    EXPECT_EQ(mpool_realloc(pool, p, 40), p);
    EXPECT_EQ(mpool_realloc(pool, p, 12), p);
    // 40 bytes have a 56-byte chunk, which also covers 12; 100 needs 120, so the content moves and
    // the old chunk is freed.
    auto* bigger = static_cast<char*>(mpool_realloc(pool, p, 100));
    ASSERT_NE(bigger, p);
    EXPECT_EQ(std::memcmp(bigger, "0123456789", 10), 0);
    EXPECT_EQ(mpool_alloc(pool, 40), p);  // the old chunk is reusable
    EXPECT_NE(mpool_realloc(pool, nullptr, 8), nullptr);
    mpool_destroy(pool);
}

TEST(Mpool, OutOfMemoryLeavesThePoolAsItWas) {
    vextest::CountingAllocator allocator;
    // The first allocation succeeds and the second fails, so creation has to give the first one
    // back.
    allocator.FailNth(2);
    EXPECT_EQ(mpool_create(allocator, 4096, "x"), nullptr);
    EXPECT_EQ(allocator.live_blocks(), 0u);
    mpool* pool = mpool_create(allocator, 64, "x");
    const size_t blocks = allocator.live_blocks();
    allocator.FailNth(2);  // the new block's data
    EXPECT_EQ(mpool_alloc(pool, 1000), nullptr);
    EXPECT_EQ(allocator.live_blocks(), blocks);
    EXPECT_NE(mpool_alloc(pool, 1000), nullptr);
    mpool_destroy(pool);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(Mpool, ResetKeepsBlocks) {
    vextest::CountingAllocator allocator;
    mpool* pool = mpool_create(allocator, 64, "reset");
    ASSERT_NE(mpool_alloc(pool, 8), nullptr);
    void* big = mpool_alloc(pool, 100);
    ASSERT_NE(big, nullptr);
    const uint64_t calls = allocator.alloc_calls();
    mpool_reset(pool);
    // The request needs 120 bytes and cannot go into the 64-byte block, so the same address means
    // the second block was kept and rewound.
    EXPECT_EQ(mpool_alloc(pool, 100), big);
    EXPECT_EQ(allocator.alloc_calls(), calls);
    mpool_destroy(pool);
}

TEST(Mpool, Duplicates) {
    vextest::CountingAllocator allocator;
    mpool* pool = mpool_create(allocator, 4096, "a name of forty characters, far too long");
    // The last of the 4 bytes becomes the terminator, which leaves three characters.
    EXPECT_STREQ(mpool_memdup(pool, "abcdef", 4), "abc");
    EXPECT_STREQ(mpool_memdup(pool, "ab", 10), "ab");
    EXPECT_STREQ(mpool_strdup(pool, "hello"), "hello");
    EXPECT_EQ(mpool_strdup(pool, nullptr), nullptr);
    EXPECT_EQ(mpool_memdup(nullptr, "x", 2), nullptr);
    mpool_destroy(pool);
}

TEST(Mpool, AllocatorOverThePool) {
    vextest::CountingAllocator allocator;
    mpool* pool = mpool_create(allocator, 4096, "allocator");
    VEXAllocator record;
    ASSERT_EQ(mpool_make_allocator(pool, &record), &record);
    void* p = VEXMalloc(&record, 24);
    const uint64_t calls = allocator.alloc_calls();
    VEXFree(&record, p);
    // Freeing through the record returns the chunk to the pool, so the next request of that size
    // gets it without a call to the allocator below.
    EXPECT_EQ(VEXMalloc(&record, 24), p);
    EXPECT_EQ(allocator.alloc_calls(), calls);
    mpool_destroy(pool);
}

}  // namespace
