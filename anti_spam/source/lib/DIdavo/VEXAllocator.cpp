/*
 * Routes memory requests through a record of three functions and a user pointer, and counts
 * refusals. The helpers for zeroed blocks and text copies build on VEXMalloc, so their failures
 * are counted too. Two process-wide pointers select the record: g_current is filled from g_default
 * on first use, and that in turn from the heap record. Only pointers are stored, so a record
 * passed to vex_set_allocator must stay alive while in use.
 */
#include "DIdavo/VEXAllocator.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

constexpr unsigned kFailureCounterMask = 1023;

std::atomic<unsigned> g_failures{0};
std::atomic<const VEXAllocator*> g_current{nullptr};
std::atomic<const VEXAllocator*> g_default{nullptr};

void* HeapAlloc(void*, size_t size) { return malloc(size); }

// glibc's realloc(p, 0) frees p and returns null, which the record's contract reads as "refused,
// block untouched"; asking for one byte keeps the block alive and the contract true.
void* HeapRealloc(void*, void* block, size_t size) { return realloc(block, size != 0 ? size : 1); }

void HeapFree(void*, void* block) { free(block); }

const VEXAllocator kHeapAllocator = {HeapAlloc, HeapRealloc, HeapFree, nullptr};

[[gnu::cold, gnu::noinline]] void CountFailure() { g_failures.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

extern "C" {

void* VEXMalloc(const VEXAllocator* alloc, size_t size) {
    void* block = alloc->alloc(alloc->user, size);
    if (__builtin_expect(block == nullptr, 0)) CountFailure();
    return block;
}

void* VEXRealloc(const VEXAllocator* alloc, void* block, size_t size) {
    void* moved = alloc->realloc(alloc->user, block, size);
    if (__builtin_expect(moved == nullptr, 0)) CountFailure();
    return moved;
}

void VEXFree(const VEXAllocator* alloc, void* block) { alloc->free(alloc->user, block); }

void* VEXCalloc(const VEXAllocator* alloc, size_t size) {
    void* block = VEXMalloc(alloc, size);
    if (block != nullptr && size != 0) memset(block, 0, size);
    return block;
}

char* VEXStrdup(const VEXAllocator* alloc, const char* text) {
    // Null text gives an empty copy, so a null result can only mean that memory ran out. With
    // VEXStrdupOrNull it can also mean that there was no text.
    if (text == nullptr) text = "";
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(VEXMalloc(alloc, size));
    if (copy != nullptr) memcpy(copy, text, size);
    return copy;
}

char* VEXStrdupOrNull(const VEXAllocator* alloc, const char* text) {
    return text == nullptr ? nullptr : VEXStrdup(alloc, text);
}

wchar_t* VEXWcsdup(const VEXAllocator* alloc, const wchar_t* text) {
    static_assert(sizeof(wchar_t) == 4, "engine wide texts are 32-bit");
    if (text == nullptr) text = L"";
    // The size is in bytes: three characters plus the terminator take 16.
    size_t size = (wcslen(text) + 1) * sizeof(wchar_t);
    wchar_t* copy = static_cast<wchar_t*>(VEXMalloc(alloc, size));
    if (copy != nullptr) memcpy(copy, text, size);
    return copy;
}

const VEXAllocator* vex_default_allocator(void) {
    const VEXAllocator* record = g_default.load(std::memory_order_acquire);
    if (record == nullptr) {
        record = &kHeapAllocator;
        // Threads racing here store the same address, so no lock is needed.
        g_default.store(record, std::memory_order_release);
    }
    return record;
}

// g_current keeps a record it has already picked up.
void vex_reset_default_allocator(void) { g_default.store(nullptr, std::memory_order_release); }

const VEXAllocator* vex_get_allocator(void) {
    const VEXAllocator* record = g_current.load(std::memory_order_acquire);
    if (record == nullptr) {
        record = vex_default_allocator();
        g_current.store(record, std::memory_order_release);
    }
    return record;
}

// Passing null makes the next vex_get_allocator fall back to the default record.
void vex_set_allocator(const VEXAllocator* alloc) { g_current.store(alloc, std::memory_order_release); }

unsigned vex_allocator_failure_count(void) {
    // Only the low ten bits are reported, so the count wraps: 1030 failures read as 6.
    return g_failures.load(std::memory_order_relaxed) & kFailureCounterMask;
}

}  // extern "C"
