/*
 * A minimal standard allocator that carries one host pointer and passes it on to rebound copies.
 * That host has to outlive every container using it.
 */
#pragma once

// Lets standard containers take their memory from a host allocator; a refusal is bad_alloc.

#include <cstddef>
#include <new>

#include "DIdavo/VEXAllocator.h"

template <typename T>
class VexStlAllocator {
public:
    using value_type = T;

    explicit VexStlAllocator(const VEXAllocator* allocator) noexcept : allocator_(allocator) {}
    template <typename U>
    VexStlAllocator(const VexStlAllocator<U>& other) noexcept : allocator_(other.host()) {}

    T* allocate(size_t n) {
        // Without this check n * sizeof(T) could wrap and yield a block too small for n elements.
        if (n > static_cast<size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        void* p = VEXMalloc(allocator_, n * sizeof(T));
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { VEXFree(allocator_, p); }

    const VEXAllocator* host() const noexcept { return allocator_; }

    // Equal hosts mean either allocator may free the other's memory, which lets containers take
    // over each other's buffers.
    template <typename U>
    bool operator==(const VexStlAllocator<U>& other) const noexcept {
        return allocator_ == other.host();
    }

private:
    const VEXAllocator* allocator_;
};
