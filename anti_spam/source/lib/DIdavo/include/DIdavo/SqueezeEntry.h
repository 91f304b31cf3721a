#pragma once

// One file of an unsqueezed archive, the reference-counted holder that carries it between the
// squeeze reader and its users, and the list of such holders that the reader fills.

#include <atomic>
#include <cstdint>

#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"
#include "wobl/array.h"

struct SqueezeEntry {
    explicit SqueezeEntry(const VEXAllocator* allocator) : name(allocator), data(allocator) {}

    TEString<char> name;
    wobl::array<char> data;
};

struct SharedSqueezeEntry {
    const VEXAllocator* allocator;
    std::atomic<int> count;
    SqueezeEntry* entry;
};

// Wraps an allocator-made entry with count 1. On failure the entry is destroyed and freed and
// VEXErrorException (3) is thrown.
SharedSqueezeEntry* MakeSharedEString(const VEXAllocator* allocator, SqueezeEntry* entry);
// Drops one reference, freeing entry and holder at zero; the reference becomes null.
void ReleaseSharedEString(SharedSqueezeEntry*& holder);

class SharedEStringArray {
public:
    explicit SharedEStringArray(const VEXAllocator* allocator) : items_(allocator) {}
    // Releases every holder, from the last to the first.
    ~SharedEStringArray();
    SharedEStringArray(const SharedEStringArray&) = delete;
    SharedEStringArray& operator=(const SharedEStringArray&) = delete;

    // Takes over the reference. False on success, true when the list cannot grow.
    bool Insert(int64_t index, SharedSqueezeEntry* holder);
    int64_t Count() const { return items_.size(); }
    SqueezeEntry& operator[](int64_t index) const { return *items_[index]->entry; }
    SharedSqueezeEntry* Holder(int64_t index) const { return items_[index]; }

private:
    wobl::array<SharedSqueezeEntry*> items_;
};
