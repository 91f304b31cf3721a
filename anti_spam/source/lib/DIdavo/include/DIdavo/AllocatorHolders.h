#pragma once

// Holders that give memory back through the allocator it came from, so that an exception or an
// early return cannot leak a block. AbstractInterfaceImpl, the base of the engine's interface
// objects, comes with them: it lives beside the plug-in bases it belongs to.

#include <cstddef>
#include <cstring>
#include <utility>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VexMemory.h"
#include "plugin/PluginInterface.h"

// Holds one block and its allocator. Virtual, because engine code keeps guards of derived kinds
// in the same places.
class scope_free {
public:
    scope_free(const VEXAllocator* allocator, void* block) : allocator_(allocator), block_(block) {}
    virtual ~scope_free() {
        if (allocator_ != nullptr && block_ != nullptr) {
            VEXFree(allocator_, block_);
        }
    }
    scope_free(const scope_free&) = delete;
    scope_free& operator=(const scope_free&) = delete;

    void* get() const { return block_; }
    // The caller keeps the block.
    void* release() { return std::exchange(block_, nullptr); }

private:
    const VEXAllocator* allocator_;
    void* block_;
};

// A block with its allocator and its length in bytes.
class AllocatorBuffer {
public:
    AllocatorBuffer() = default;
    explicit AllocatorBuffer(const VEXAllocator* allocator) : allocator_(allocator) {}
    ~AllocatorBuffer() { Free(); }
    AllocatorBuffer(const AllocatorBuffer&) = delete;
    AllocatorBuffer& operator=(const AllocatorBuffer&) = delete;

    // Replaces the held block by `length` zero-filled bytes; false (holding nothing) when the
    // allocator refuses or the length is 0.
    bool AllocateZeroed(size_t length) {
        Free();
        if (allocator_ == nullptr || length == 0) {
            return false;
        }
        block_ = VEXCalloc(allocator_, length);
        if (block_ == nullptr) {
            return false;
        }
        length_ = length;
        return true;
    }

    // Room for count zero-filled T, as AllocateZeroed; false too when the size does not fit.
    template <class T>
    bool AllocateZeroedArray(size_t count) {
        size_t length = 0;
        if (!vex::ArrayBytes(count, sizeof(T), &length)) {
            Free();
            return false;
        }
        return AllocateZeroed(length);
    }

    void Free() {
        if (block_ != nullptr) {
            VEXFree(allocator_, block_);
            block_ = nullptr;
            length_ = 0;
        }
    }

    void* data() const { return block_; }
    template <class T>
    T* as() const {
        return static_cast<T*>(block_);
    }
    size_t length() const { return length_; }
    const VEXAllocator* allocator() const { return allocator_; }

private:
    const VEXAllocator* allocator_ = nullptr;
    void* block_ = nullptr;
    size_t length_ = 0;
};
