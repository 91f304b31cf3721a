#pragma once

// A named arena for many small objects that live and die together. Blocks grow geometrically;
// chunks are cut from the front of a block, given back chunks are reused first-fit, and
// everything goes back to the host allocator at once when the pool is destroyed or cleared.
// Not thread-safe: each pool has one owner, used by one thread at a time.

#include <stddef.h>

#include "DIdavo/VEXAllocator.h"

typedef struct mpool mpool;

// Null when any allocation fails; the name is kept (31 characters at most) but never printed.
mpool* mpool_create(const VEXAllocator* allocator, size_t first_block_size, const char* name);
void mpool_destroy(mpool* pool);

// A request whose chunk size would not fit a size_t gives null.
void* mpool_alloc(mpool* pool, size_t size);
void* mpool_calloc(mpool* pool, size_t count, size_t size);
void* mpool_realloc(mpool* pool, void* block, size_t size);
void mpool_free(mpool* pool, void* block);
char* mpool_strdup(mpool* pool, const char* text);
// An n-byte chunk holding at most n - 1 characters of the text and a NUL.
char* mpool_memdup(mpool* pool, const char* text, size_t n);

// Drops the newest blocks while twice their size exceeds keep_size (the oldest always stays),
// then empties the rest; total_out receives the bytes of the blocks kept.
void mpool_clear(mpool* pool, size_t keep_size, size_t* total_out);
// Empties every block and keeps them all.
void mpool_reset(mpool* pool);

// Fills the record so that code written against the host allocator allocates from the pool;
// returns the record.
VEXAllocator* mpool_make_allocator(mpool* pool, VEXAllocator* record);
