/*
 * Implements an arena as a list of blocks, newest first, from which tagged chunks are cut.
 * Allocation first searches the free lists of the blocks, then the uncut tails, and only then asks
 * the host allocator for a new block. Freeing checks the pointer and its tag and puts the chunk on
 * its block's free list, where later requests find it. Clearing and resetting rewind the blocks,
 * so pointers handed out earlier must not be used afterwards.
 */
#include "mpool.h"

#include <cstdint>
#include <cstring>

#include "DIdavo/vex_log.h"

namespace {

constexpr const char* kSourcePath = "lib/mpool/mpool";
constexpr uint64_t kTagUsed = 0x4d504244;  // "DBPM"
constexpr uint64_t kTagFree = 0x4d504246;  // "FBPM"
// Covers tag and size only. next_free lies at offset 16, inside the payload, so it is valid only
// while the chunk is free.
constexpr size_t kHeader = 16;

struct Chunk {
    uint64_t tag;
    uint64_t size;
    // A free chunk keeps the next free chunk of its block in the first payload word.
    Chunk* next_free;
};

struct Block {
    Block* next;
    uint8_t* begin;
    uint8_t* end;
    uint8_t* cur;
    Chunk* free;
};

Chunk* ChunkOf(void* payload) { return reinterpret_cast<Chunk*>(static_cast<uint8_t*>(payload) - kHeader); }
void* PayloadOf(Chunk* chunk) { return reinterpret_cast<uint8_t*>(chunk) + kHeader; }

// 0 when the chunk size would not fit a size_t.
size_t ChunkSize(size_t n) {
    // An empty request still gets 16 payload bytes. With the header alone there would be no room
    // for next_free, and the payload could start at the block's end, where BlockHolding would not
    // find it.
    if (n == 0) {
        return 32;
    }
    if (n > SIZE_MAX - 7 - kHeader) {
        return 0;
    }
    // Rounds the payload up to 8 and adds the header: 5 bytes give 8 + 16 = 24, 20 bytes give 24 +
    // 16 = 40. As each chunk size is a multiple of 8, the cut position keeps its alignment within
    // the block.
    return ((n + 7) & ~size_t{7}) + kHeader;
}

size_t BlockSize(const Block* block) { return static_cast<size_t>(block->end - block->begin); }

}  // namespace

struct mpool {
    char name[32];
    Block* head;
    const VEXAllocator* allocator;
};

namespace {

Block* NewBlock(mpool* pool, size_t size) {
    // Zeroed memory leaves next and free null, so the new block has an empty free list and no
    // successor.
    auto* block = static_cast<Block*>(VEXCalloc(pool->allocator, sizeof(Block)));
    if (block == nullptr) {
        return nullptr;
    }
    auto* data = static_cast<uint8_t*>(VEXCalloc(pool->allocator, size));
    if (data == nullptr) {
        VEXFree(pool->allocator, block);
        return nullptr;
    }
    block->begin = data;
    block->end = data + size;
    block->cur = data;
    return block;
}

void FreeBlock(mpool* pool, Block* block) {
    VEXFree(pool->allocator, block->begin);
    VEXFree(pool->allocator, block);
}

// Does not check the space; the caller must know that s bytes remain between cur and end.
void* Cut(Block* block, size_t s) {
    auto* chunk = reinterpret_cast<Chunk*>(block->cur);
    chunk->tag = kTagUsed;
    chunk->size = s;
    block->cur += s;
    return PayloadOf(chunk);
}

Block* BlockHolding(mpool* pool, const void* p) {
    const auto* q = static_cast<const uint8_t*>(p);
    for (Block* block = pool->head; block != nullptr; block = block->next) {
        // The start is excluded because a header precedes every payload, so no payload can begin
        // there.
        if (block->begin < q && q < block->end) {
            return block;
        }
    }
    return nullptr;
}

// Puts the chunk at the front of the list, so the last one freed is tried first. The link
// overwrites the start of the old payload.
void PushFree(Block* block, Chunk* chunk) {
    chunk->tag = kTagFree;
    chunk->next_free = block->free;
    block->free = chunk;
}

void EmptyBlocks(mpool* pool) {
    for (Block* block = pool->head; block != nullptr; block = block->next) {
        // The free list has to go together with the rewind: its chunks lie in space that will be
        // cut again. The bytes themselves are not cleared.
        block->free = nullptr;
        block->cur = block->begin;
    }
}

void* PoolAlloc(void* user, size_t size) { return mpool_alloc(static_cast<mpool*>(user), size); }
void* PoolRealloc(void* user, void* block, size_t size) {
    return mpool_realloc(static_cast<mpool*>(user), block, size);
}
void PoolFree(void* user, void* block) { mpool_free(static_cast<mpool*>(user), block); }

}  // namespace

mpool* mpool_create(const VEXAllocator* allocator, size_t first_block_size, const char* name) {
    auto* pool = static_cast<mpool*>(VEXCalloc(allocator, sizeof(mpool)));
    if (pool == nullptr) {
        return nullptr;
    }
    pool->allocator = allocator;
    pool->head = NewBlock(pool, first_block_size);
    if (pool->head == nullptr) {
        VEXFree(allocator, pool);
        return nullptr;
    }
    if (name != nullptr) {
        std::strncpy(pool->name, name, sizeof(pool->name) - 1);
    }
    pool->name[sizeof(pool->name) - 1] = '\0';
    return pool;
}

void mpool_destroy(mpool* pool) {
    if (pool == nullptr) {
        return;
    }
    Block* block = pool->head;
    while (block != nullptr) {
        // The link is read first, because FreeBlock releases the record that holds it.
        Block* next = block->next;
        FreeBlock(pool, block);
        block = next;
    }
    VEXFree(pool->allocator, pool);
}

void* mpool_alloc(mpool* pool, size_t n) {
    if (pool == nullptr) {
        return nullptr;
    }
    const size_t s = ChunkSize(n);
    if (s == 0) {
        return nullptr;
    }
    // Cannot overflow, since ChunkSize has already refused sizes near SIZE_MAX.
    const size_t need = n + kHeader;
    for (Block* block = pool->head; block != nullptr; block = block->next) {
        Chunk* previous = nullptr;
        for (Chunk* chunk = block->free; chunk != nullptr; previous = chunk, chunk = chunk->next_free) {
            // A wrong tag means the chunk was overwritten, so its link cannot be followed. The
            // list is cut off before it, and the search goes on with the next block.
            if (chunk->tag != kTagFree) {
                (previous != nullptr ? previous->next_free : block->free) = nullptr;
                vex_log_error_indication(kSourcePath, 247);
                break;
            }
            // The chunk is handed out whole and keeps its size, even for a much smaller request;
            // chunks are neither split nor merged.
            if (chunk->size >= need) {
                (previous != nullptr ? previous->next_free : block->free) = chunk->next_free;
                chunk->tag = kTagUsed;
                return PayloadOf(chunk);
            }
        }
    }
    for (Block* block = pool->head; block != nullptr; block = block->next) {
        if (block->cur < block->end && s <= static_cast<size_t>(block->end - block->cur)) {
            return Cut(block, s);
        }
    }
    // The head is never null here: create fails without a first block, and clear keeps the oldest.
    // The new block doubles the newest or fits the request if that is larger: after a block of
    // 1024, a request for 5000 bytes needs 5016, more than 2048, and gets a block of 5016.
    const size_t newest = BlockSize(pool->head);
    size_t size = newest > SIZE_MAX / 2 ? SIZE_MAX : newest * 2;
    if (s > size) {
        size = s;
    }
    Block* block = NewBlock(pool, size);
    if (block == nullptr) {
        return nullptr;
    }
    block->next = pool->head;
    pool->head = block;
    return Cut(block, s);
}

void* mpool_calloc(mpool* pool, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    void* p = mpool_alloc(pool, count * size);
    // Cleared explicitly, because a reused chunk or a rewound block still holds old bytes.
    if (p != nullptr) {
        std::memset(p, 0, count * size);
    }
    return p;
}

void* mpool_realloc(mpool* pool, void* p, size_t n) {
    if (p == nullptr) {
        return mpool_alloc(pool, n);
    }
    if (pool == nullptr) {
        return nullptr;
    }
    // The block is looked up first, so that no header is read in front of a pointer from
    // elsewhere.
    Block* block = BlockHolding(pool, p);
    if (block == nullptr) {
        vex_log_error_indication(kSourcePath, 468);
        return nullptr;
    }
    Chunk* chunk = ChunkOf(p);
    if (chunk->tag != kTagUsed) {
        vex_log_error_indication(kSourcePath, 490);
        return nullptr;
    }
    // Compares with the rounded size: a chunk made for 20 bytes holds 24, so growing to 24 returns
    // the same pointer and 25 moves it. Shrinking never moves the data or gives space back.
    if (n <= SIZE_MAX - kHeader && chunk->size >= n + kHeader) {
        return p;
    }
    void* fresh = mpool_alloc(pool, n);
    if (fresh == nullptr) {
        return nullptr;
    }
    // Copying the whole old payload fits, because the move happens only when n is larger than it.
    // The old chunk is freed after the copy, and stays valid if the allocation fails.
    std::memcpy(fresh, p, chunk->size - kHeader);
    PushFree(block, chunk);
    return fresh;
}

void mpool_free(mpool* pool, void* p) {
    if (p == nullptr || pool == nullptr) {
        return;
    }
    Block* block = BlockHolding(pool, p);
    if (block == nullptr) {
        vex_log_error_indication(kSourcePath, 531);
        return;
    }
    Chunk* chunk = ChunkOf(p);
    // A second free must stop here: pushing a chunk that heads the list would link it to itself,
    // and the search in mpool_alloc could then loop forever.
    if (chunk->tag == kTagFree) {
        vex_log_error_indication(kSourcePath, 558);
        return;
    }
    if (chunk->tag != kTagUsed) {
        vex_log_error_indication(kSourcePath, 564);
        return;
    }
    PushFree(block, chunk);
}

char* mpool_strdup(mpool* pool, const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(mpool_alloc(pool, n));
    if (copy != nullptr) {
        std::memcpy(copy, text, n);
    }
    return copy;
}

char* mpool_memdup(mpool* pool, const char* text, size_t n) {
    if (text == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<char*>(mpool_alloc(pool, n));
    if (copy != nullptr && n > 0) {
        size_t i = 0;
        // Reads at most n - 1 characters, so the text needs no NUL within that range: n = 4 turns
        // "hello" into "hel". With n = 0 nothing is written, not even the NUL.
        while (i + 1 < n && text[i] != '\0') {
            copy[i] = text[i];
            ++i;
        }
        copy[i] = '\0';
    }
    return copy;
}

void mpool_clear(mpool* pool, size_t keep_size, size_t* total_out) {
    if (pool == nullptr) {
        if (total_out != nullptr) {
            *total_out = 0;
        }
        return;
    }
    while (pool->head != nullptr && pool->head->next != nullptr) {
        const size_t size = BlockSize(pool->head);
        // With blocks of 4096, 2048 and 1024 and a keep_size of 4096, the first is dropped since
        // 8192 > 4096; 2048 * 2 fits, so two blocks stay and the total is 3072. The first
        // condition keeps the doubling from overflowing.
        if (size <= SIZE_MAX / 2 && size * 2 <= keep_size) {
            break;
        }
        Block* dropped = pool->head;
        pool->head = dropped->next;
        FreeBlock(pool, dropped);
    }
    EmptyBlocks(pool);
    if (total_out != nullptr) {
        size_t total = 0;
        for (Block* block = pool->head; block != nullptr; block = block->next) {
            total += BlockSize(block);
        }
        *total_out = total;
    }
}

void mpool_reset(mpool* pool) {
    if (pool != nullptr) {
        EmptyBlocks(pool);
    }
}

VEXAllocator* mpool_make_allocator(mpool* pool, VEXAllocator* record) {
    if (record != nullptr) {
        record->alloc = PoolAlloc;
        record->realloc = PoolRealloc;
        record->free = PoolFree;
        // The record holds a bare pointer to the pool and must not be used after mpool_destroy.
        record->user = pool;
    }
    return record;
}
