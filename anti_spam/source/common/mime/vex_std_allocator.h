/*
 * Adapts a VEXAllocator to the interface that standard containers expect; copies, including those
 * rebound to another element type, carry the same pointer, so memory obtained through one can be
 * released through another.
 */
#pragma once
#include <cstddef>

#include "mime_sys.h"

// Standard containers over a VEXAllocator; a refused allocation throws VEXErrorException(3).
template <typename T>
struct VexStdAllocator {
    using value_type = T;
    // Not owned: it must outlive every container that uses it.
    const VEXAllocator* allocator;
    explicit VexStdAllocator(const VEXAllocator* a) : allocator(a) {}
    template <typename U>
    VexStdAllocator(const VexStdAllocator<U>& other) : allocator(other.allocator) {}
    T* allocate(size_t n) {
        // The division keeps n * sizeof(T) from wrapping to a small size.
        void* p = n > SIZE_MAX / sizeof(T) ? nullptr : VEXMalloc(allocator, n * sizeof(T));
        if (!p) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { VEXFree(allocator, p); }
    template <typename U>
    bool operator==(const VexStdAllocator<U>& other) const { return allocator == other.allocator; }
};
