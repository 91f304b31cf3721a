/*
 * Shares one SqueezeEntry between several holders through an atomic count. The count starts at 1,
 * and the release that takes it to zero destroys both the entry and the shared block.
 */
#include "DIdavo/SqueezeEntry.h"

#include <new>

namespace {

void DestroyEntry(const VEXAllocator* allocator, SqueezeEntry* entry) {
    entry->data.Clear();
    DestroyAndFreeObjects(allocator, entry, 1);
}

}  // namespace

SharedSqueezeEntry* MakeSharedEString(const VEXAllocator* allocator, SqueezeEntry* entry) {
    void* block = VEXMalloc(allocator, sizeof(SharedSqueezeEntry));
    if (block == nullptr) {
        // The entry is taken over even on failure, so the caller must not free it after the
        // exception.
        DestroyEntry(allocator, entry);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    return new (block) SharedSqueezeEntry{allocator, {1}, entry};
}

void ReleaseSharedEString(SharedSqueezeEntry*& holder) {
    // fetch_sub returns the old value, so 1 marks the last reference.
    if (holder != nullptr && holder->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const VEXAllocator* allocator = holder->allocator;
        DestroyEntry(allocator, holder->entry);
        DestroyAndFreeObjects(allocator, holder, 1);
    }
    holder = nullptr;
}

SharedEStringArray::~SharedEStringArray() {
    for (int64_t i = items_.size() - 1; i >= 0; --i) {
        ReleaseSharedEString(items_[i]);
    }
}

bool SharedEStringArray::Insert(int64_t index, SharedSqueezeEntry* holder) {
    // True means the insertion failed.
    return items_.InsertAt(index, holder) != VEX_OK;
}
