#pragma once

// The host allocator record and the functions through which all engine code allocates.
// The record belongs to the host, which keeps it alive while any engine object exists; a block
// always goes back to the record that produced it. None of these functions throws or logs: a
// failure is a null result, which callers turn into engine error code 3.

#include <stddef.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VEXAllocator {
    void* (*alloc)(void* user, size_t size);
    // Returns null and leaves the block untouched when it cannot resize.
    void* (*realloc)(void* user, void* block, size_t size);
    // Must accept a null block.
    void (*free)(void* user, void* block);
    void* user;
} VEXAllocator;

void* VEXMalloc(const VEXAllocator* alloc, size_t size);
void* VEXRealloc(const VEXAllocator* alloc, void* block, size_t size);
void VEXFree(const VEXAllocator* alloc, void* block);
void* VEXCalloc(const VEXAllocator* alloc, size_t size);
// A null text gives a fresh block holding an empty text.
char* VEXStrdup(const VEXAllocator* alloc, const char* text);
// A null text gives null without allocating.
char* VEXStrdupOrNull(const VEXAllocator* alloc, const char* text);
// Wide texts are 32-bit; a null text gives an empty wide text.
wchar_t* VEXWcsdup(const VEXAllocator* alloc, const wchar_t* text);

// The allocator of code that has none of its own. Never null: the default record over the C heap
// becomes current when nothing was set. Written once at library initialisation, before engine
// threads start.
const VEXAllocator* vex_get_allocator(void);
void vex_set_allocator(const VEXAllocator* alloc);
const VEXAllocator* vex_default_allocator(void);
void vex_reset_default_allocator(void);

// Refusals by any record's alloc or realloc, counted process-wide modulo 1024. Nothing in the
// engine acts on it; it is there for diagnostics and tests.
unsigned vex_allocator_failure_count(void);

#ifdef __cplusplus
}
#endif
