/*
 * Keeps the object, its holder count and the allocator in one block, so that whichever handle goes
 * last can free the memory without being told where it came from. The count is a plain integer:
 * threads that share an object need a lock of their own.
 */
#pragma once

// A reference-counted object in memory from a host allocator, held by the recogniser's lists:
// copying a handle adds a holder, destroying one removes it, and the last takes the object.

#include <stdint.h>

#include <new>
#include <utility>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"

namespace ZAR {

template <class T>
class SharedHandle {
    struct Block {
        template <class... Args>
        explicit Block(const VEXAllocator* a, Args&&... args) : allocator(a), object(std::forward<Args>(args)...) {}
        const VEXAllocator* allocator;
        uint64_t count = 1;
        T object;
    };

public:
    SharedHandle() = default;
    // Throws VEXErrorException(3) when the allocator refuses.
    template <class... Args>
    static SharedHandle Make(const VEXAllocator* allocator, Args&&... args) {
        void* memory = VEXMalloc(allocator, sizeof(Block));
        if (memory == nullptr) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        SharedHandle handle;
        try {
            // The handle stays empty until the constructor has finished, so a throw frees the
            // memory once, below, and the handle's destructor finds nothing.
            handle.block_ = new (memory) Block(allocator, std::forward<Args>(args)...);
        } catch (...) {
            VEXFree(allocator, memory);
            throw;
        }
        return handle;
    }

    SharedHandle(const SharedHandle& other) : block_(other.block_) {
        if (block_ != nullptr) {
            ++block_->count;
        }
    }
    SharedHandle(SharedHandle&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    SharedHandle& operator=(const SharedHandle& other) {
        // The extra holder keeps the object alive on self-assignment; the old object is let go
        // when the copy ends.
        SharedHandle copy(other);
        std::swap(block_, copy.block_);
        return *this;
    }
    SharedHandle& operator=(SharedHandle&& other) noexcept {
        // The old object passes to the other handle and lives until that one lets it go.
        std::swap(block_, other.block_);
        return *this;
    }
    ~SharedHandle() { Release(); }

    void Release() {
        if (block_ != nullptr && --block_->count == 0) {
            // Read out first, as the field is gone once the block is destroyed.
            const VEXAllocator* allocator = block_->allocator;
            block_->~Block();
            VEXFree(allocator, block_);
        }
        block_ = nullptr;
    }

    T* get() const { return block_ == nullptr ? nullptr : &block_->object; }
    // The handle must not be empty here; get() is the access that allows for it.
    T* operator->() const { return &block_->object; }
    T& operator*() const { return block_->object; }
    explicit operator bool() const { return block_ != nullptr; }
    uint64_t use_count() const { return block_ == nullptr ? 0 : block_->count; }

private:
    Block* block_ = nullptr;
};

}  // namespace ZAR
