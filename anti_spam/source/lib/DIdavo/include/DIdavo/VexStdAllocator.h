#pragma once

// Standard containers over a VEXAllocator. A refused allocation throws VEXErrorException(3), or
// whatever OnRefused::Raise throws for code that reports memory failures as std::bad_alloc.

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"

struct ThrowVexNoMemory {
    [[noreturn]] static void Raise() { throw VEXErrorException(VEX_ERROR_NO_MEMORY); }
};

struct ThrowBadAlloc {
    [[noreturn]] static void Raise() { throw std::bad_alloc(); }
};

template <class T, class OnRefused = ThrowVexNoMemory>
struct VexStdAllocator {
    using value_type = T;
    const VEXAllocator* allocator;

    explicit VexStdAllocator(const VEXAllocator* a) : allocator(a) {}
    template <class U>
    VexStdAllocator(const VexStdAllocator<U, OnRefused>& other) : allocator(other.allocator) {}

    T* allocate(size_t n) {
        void* block = n > SIZE_MAX / sizeof(T) ? nullptr : VEXMalloc(allocator, n * sizeof(T));
        if (block == nullptr) OnRefused::Raise();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t) { VEXFree(allocator, block); }

    template <class U>
    bool operator==(const VexStdAllocator<U, OnRefused>& other) const {
        return allocator == other.allocator;
    }
};

// For code that reports memory failures as std::bad_alloc.
template <class T>
using StdAllocator = VexStdAllocator<T, ThrowBadAlloc>;
