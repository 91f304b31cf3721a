/*
 * Keeps elements contiguously between three pointers: live objects from begin_ to end_, raw room
 * from end_ to limit_. Writers that add elements compare the free room with what they need, call
 * Grow when it is short, then construct in place and advance end_ only after construction
 * succeeds. Growth moves the whole block, so it invalidates pointers, references and iterators
 * into the vector. The allocator travels with the block through moves and swaps, because a block
 * must go back to where it came from.
 */
#pragma once

// The framework vector: storage from an optional host allocator, else the C heap.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "oxa/rtl/string.h"

namespace oxa {

template <typename T>
class vector_t {
public:
    using value_type = T;
    static constexpr size_t max_size() { return SIZE_MAX / sizeof(T); }

    vector_t() = default;
    explicit vector_t(IAllocator* allocator) : allocator_(allocator) {
        if (allocator_) allocator_->AddRef();
    }
    // Delegating first takes a separate reference on the source's allocator. Since this vector is
    // still empty, Grow reserves exactly other.size(), not the source's capacity.
    vector_t(const vector_t& other) : vector_t(other.allocator_) {
        try {
            Grow(other.size(), "vector::vector");
        } catch (...) {
            ReleaseAllocator();
            throw;
        }
        T* built = begin_;
        try {
            for (const T* p = other.begin_; p != other.end_; ++p, ++built) new (built) T(*p);
        } catch (...) {
            while (built != begin_) (--built)->~T();
            detail::FreeBytes(allocator_, begin_);
            ReleaseAllocator();
            throw;
        }
        end_ = built;
    }
    // Takes over the allocator reference without AddRef or Release. The source is left empty and
    // without an allocator, so anything it stores later comes from the C heap.
    vector_t(vector_t&& other) noexcept
        : begin_(std::exchange(other.begin_, nullptr)),
          end_(std::exchange(other.end_, nullptr)),
          limit_(std::exchange(other.limit_, nullptr)),
          allocator_(std::exchange(other.allocator_, nullptr)) {}
    // The by-value parameter serves both copy and move assignment. After the swap it holds the old
    // elements and allocator and releases them on return.
    vector_t& operator=(vector_t other) noexcept {
        swap(other);
        return *this;
    }
    ~vector_t() {
        // Must precede ReleaseAllocator, since freeing the block still needs allocator_.
        DestroyAll();
        ReleaseAllocator();
    }

    void swap(vector_t& other) noexcept {
        std::swap(begin_, other.begin_);
        std::swap(end_, other.end_);
        std::swap(limit_, other.limit_);
        std::swap(allocator_, other.allocator_);
    }

    size_t size() const { return static_cast<size_t>(end_ - begin_); }
    size_t capacity() const { return static_cast<size_t>(limit_ - begin_); }
    bool empty() const { return begin_ == end_; }
    T* data() { return begin_; }
    const T* data() const { return begin_; }
    T* begin() { return begin_; }
    T* end() { return end_; }
    const T* begin() const { return begin_; }
    const T* end() const { return end_; }
    // Unchecked: i must be below size(). Use at() for a bounds check that throws.
    T& operator[](size_t i) { return begin_[i]; }
    const T& operator[](size_t i) const { return begin_[i]; }
    const T& at(size_t i) const {
        if (i >= size()) throw std::out_of_range("oxa::vector_t::at() const");
        return begin_[i];
    }
    T& at(size_t i) {
        if (i >= size()) throw std::out_of_range("oxa::vector_t::at() const");
        return begin_[i];
    }
    IAllocator* allocator() const { return allocator_; }

    // `count` copies of `value`.
    void append(const T& value, size_t count) {
        if (count > capacity() - size()) {
            const T copy(value);  // value may live in the storage that is about to move
            Grow(count, "vector::append");
            Fill(copy, count);
        } else {
            // Without growth nothing moves, so value may refer to an element of this vector.
            Fill(value, count);
        }
    }

    // `count` elements from `src`, which must not point into this vector.
    void append(const T* src, size_t count) {
        if (count > capacity() - size()) Grow(count, "vector::append");
        T* p = end_;
        try {
            for (size_t i = 0; i < count; ++i, ++p) new (p) T(src[i]);
        } catch (...) {
            while (p != end_) (--p)->~T();
            throw;
        }
        end_ = p;
    }

    void push_back(const T& value) { append(value, 1); }
    void push_back(T&& value) {
        if (end_ == limit_) {
            // value may be an element of this vector, so it is moved out before Grow replaces the
            // block.
            T moved(std::move(value));
            Grow(1, "vector::push_back");
            new (end_) T(std::move(moved));
        } else {
            new (end_) T(std::move(value));
        }
        ++end_;
    }
    template <typename... Args>
    T& emplace_back(Args&&... args) {
        // Built before any growth, so the arguments may refer to existing elements; T must also be
        // movable.
        T value(std::forward<Args>(args)...);
        push_back(std::move(value));
        return end_[-1];
    }
    // The vector must not be empty. Capacity stays as it was.
    void pop_back() { (--end_)->~T(); }

    void clear() {
        for (T* p = begin_; p != end_; ++p) p->~T();
        end_ = begin_;
    }

    // New elements are value-initialised.
    void resize(size_t n) {
        if (n < size()) {
            while (size() > n) pop_back();
        } else {
            // One temporary T is copied into each new slot, so T must be copyable.
            append(T(), n - size());
        }
    }

    void reserve(size_t n) {
        // Grow counts from size(), not capacity, and may exceed the request: with size 6 and
        // capacity 8, reserve(10) gives max(12, 10) = 12.
        if (n > capacity()) Grow(n - size(), "vector::reserve");
    }

private:
    void Fill(const T& value, size_t count) {
        T* p = end_;
        try {
            for (size_t i = 0; i < count; ++i, ++p) new (p) T(value);
        } catch (...) {
            while (p != end_) (--p)->~T();
            throw;
        }
        // Published only once every copy exists; if one throws, those already built are destroyed
        // and the size is unchanged.
        end_ = p;
    }

    // Room for `extra` more elements: the larger of twice the size and the size needed.
    void Grow(size_t extra, const char* what) {
        const size_t n = size();
        if (extra > max_size() - n) throw std::length_error(what);
        // Doubling is capped at max_size() so it cannot overflow. With 4 elements, one more gives
        // max(8, 5) = 8, while ten more give 14.
        const size_t wanted = std::max(n > max_size() / 2 ? max_size() : 2 * n, n + extra);
        // Copying an empty vector ends here, with all three pointers still null.
        if (wanted == 0) return;
        T* block = static_cast<T*>(detail::AllocateBytes(allocator_, detail::CheckedBytes(wanted, sizeof(T), what)));
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (n) std::memcpy(static_cast<void*>(block), begin_, n * sizeof(T));
        } else {
            T* p = block;
            for (T* q = begin_; q != end_; ++q, ++p) {
                new (p) T(std::move_if_noexcept(*q));
            }
            for (T* q = begin_; q != end_; ++q) q->~T();
        }
        if (begin_) detail::FreeBytes(allocator_, begin_);
        begin_ = block;
        end_ = block + n;
        limit_ = block + wanted;
    }

    void DestroyAll() {
        for (T* p = begin_; p != end_; ++p) p->~T();
        if (begin_) detail::FreeBytes(allocator_, begin_);
        begin_ = end_ = limit_ = nullptr;
    }
    void ReleaseAllocator() {
        if (allocator_) allocator_->Release();
        allocator_ = nullptr;
    }

    T* begin_ = nullptr;
    T* end_ = nullptr;
    T* limit_ = nullptr;
    IAllocator* allocator_ = nullptr;
};

}  // namespace oxa
