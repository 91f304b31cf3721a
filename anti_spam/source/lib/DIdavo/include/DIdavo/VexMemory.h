#pragma once

// Objects and arrays in memory from a host allocator. Array sizes go through ArrayBytes, so a
// count taken from a message or a base can never wrap into a small block that is then written
// past its end: the request fails as a refused allocation would, with null.

#include <stddef.h>

#include <new>
#include <type_traits>
#include <utility>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VexStdAllocator.h"

namespace vex {

// count × size + extra in bytes; false when that does not fit in size_t.
[[nodiscard]] constexpr bool ArrayBytes(size_t count, size_t size, size_t* bytes, size_t extra = 0) {
    size_t product = 0;
    return !__builtin_mul_overflow(count, size, &product) && !__builtin_add_overflow(product, extra, bytes);
}

// Room for count records of size bytes and extra bytes after them, uninitialised; null when
// refused or too large. For records whose size is known only at run time.
[[nodiscard]] inline void* NewBlock(const VEXAllocator* allocator, size_t count, size_t size,
                                    size_t extra = 0) {
    size_t bytes;
    return ArrayBytes(count, size, &bytes, extra) ? VEXMalloc(allocator, bytes) : nullptr;
}

// The block moved to room for count records of size bytes and extra bytes; null, with the block
// untouched, when refused or too large.
template <class T>
[[nodiscard]] T* ResizeBlock(const VEXAllocator* allocator, T* block, size_t count, size_t size,
                             size_t extra = 0) {
    size_t bytes;
    return ArrayBytes(count, size, &bytes, extra) ? static_cast<T*>(VEXRealloc(allocator, block, bytes))
                                                  : nullptr;
}

// Room for count elements, uninitialised; null when refused or too large.
template <class T>
[[nodiscard]] T* NewArray(const VEXAllocator* allocator, size_t count) {
    return static_cast<T*>(NewBlock(allocator, count, sizeof(T)));
}

// Room for count elements, zero-filled; null when refused or too large.
template <class T>
[[nodiscard]] T* NewZeroedArray(const VEXAllocator* allocator, size_t count) {
    size_t bytes;
    return ArrayBytes(count, sizeof(T), &bytes) ? static_cast<T*>(VEXCalloc(allocator, bytes)) : nullptr;
}

// The array moved to room for count elements (a null array is a fresh one); null, with the array
// untouched and still owned by the caller, when refused or too large.
template <class T>
[[nodiscard]] T* ResizeArray(const VEXAllocator* allocator, T* array, size_t count) {
    static_assert(std::is_trivially_copyable_v<T>, "a moved block is copied byte for byte");
    return ResizeBlock(allocator, array, count, sizeof(T));
}

// A T built in memory from the allocator; null when it refuses. A throwing constructor gives the
// memory back before the exception leaves.
template <class T, class... Args>
[[nodiscard]] T* New(const VEXAllocator* allocator, Args&&... args) {
    static_assert(alignof(T) <= alignof(max_align_t), "allocator blocks are aligned for max_align_t only");
    void* block = VEXMalloc(allocator, sizeof(T));
    if (block == nullptr)
        return nullptr;
    try {
        // Braces for aggregates: clang 14, which the fuzz build uses, has no parenthesised
        // aggregate initialisation.
        if constexpr (std::is_aggregate_v<T> && sizeof...(Args) > 0)
            return new (block) T{std::forward<Args>(args)...};
        else
            return new (block) T(std::forward<Args>(args)...);
    } catch (...) {
        VEXFree(allocator, block);
        throw;
    }
}

// New for code that reports a refusal by exception: VEXErrorException(3) unless told otherwise.
template <class T, class OnRefused = ThrowVexNoMemory, class... Args>
T* NewOrThrow(const VEXAllocator* allocator, Args&&... args) {
    T* object = New<T>(allocator, std::forward<Args>(args)...);
    if (object == nullptr)
        OnRefused::Raise();
    return object;
}

// Destroys an object made by New and gives its memory back, whichever base it is seen through;
// null does nothing.
template <class T>
void Delete(const VEXAllocator* allocator, T* object) {
    if (object == nullptr)
        return;
    using Plain = std::remove_cv_t<T>;
    Plain* plain = const_cast<Plain*>(object);
    void* block;
    if constexpr (std::is_polymorphic_v<T>) {
        block = dynamic_cast<void*>(plain);
    } else {
        block = plain;
    }
    plain->~Plain();
    VEXFree(allocator, block);
}

}  // namespace vex
