#pragma once

// The URL normaliser's scratch memory: pooled code-point buffers and span lists that every
// component of one call reuses, and buffers that hold short texts inline.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "oxa/rtl/exceptions.h"

namespace netweave::url {

using CodePoint = uint32_t;
using CodePointBuffer = std::vector<CodePoint>;

// Never owns what it points at; valid until that buffer changes.
struct Span {
    const CodePoint* data = nullptr;
    uint64_t length = 0;

    const CodePoint* begin() const { return data; }
    const CodePoint* end() const { return data + length; }
    bool empty() const { return length == 0; }
    CodePoint operator[](uint64_t i) const { return data[i]; }
};
using SpanList = std::vector<Span>;

[[noreturn]] void ThrowCacheExhausted();

// Test seam: while set, every acquire finds its cache full.
void ExhaustCachesForTesting(bool exhausted);
bool CachesExhaustedForTesting();

// The capacity a buffer is reserved at before work on `n` elements starts.
inline uint64_t PowerOfTwoAtLeast(uint64_t n) {
    uint64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Acquire and release pair, innermost first; a released buffer keeps its capacity.
template <typename Buffer>
class VectorCache {
public:
    static constexpr size_t kSize = 8;

    Buffer& Acquire() {
        if (top_ == kSize || CachesExhaustedForTesting()) ThrowCacheExhausted();
        Buffer& buffer = buffers_[top_++];
        if (top_ > high_water_) high_water_ = top_;
        return buffer;
    }
    void Release() { buffers_[--top_].clear(); }
    // The buffer the next Acquire hands out, or null when none is left.
    Buffer* Next() { return top_ < kSize ? &buffers_[top_] : nullptr; }

    size_t in_use() const { return top_; }
    size_t high_water() const { return high_water_; }

private:
    uint64_t top_ = 0;
    size_t high_water_ = 0;
    Buffer buffers_[kSize];
};

// A buffer acquired for one scope.
template <typename Buffer>
class Acquired {
public:
    explicit Acquired(VectorCache<Buffer>& cache) : cache_(cache), buffer_(cache.Acquire()) {}
    ~Acquired() { cache_.Release(); }
    Acquired(const Acquired&) = delete;
    Acquired& operator=(const Acquired&) = delete;

    Buffer& operator*() const { return buffer_; }
    Buffer* operator->() const { return &buffer_; }

private:
    VectorCache<Buffer>& cache_;
    Buffer& buffer_;
};

// Up to 256 elements inline; the 257th moves the content to the heap (at least 512), for good.
template <typename T>
class InlineBuffer {
public:
    static constexpr size_t kInline = 256;

    InlineBuffer() = default;
    InlineBuffer(const InlineBuffer&) = default;
    InlineBuffer& operator=(const InlineBuffer&) = default;

    void push_back(T value) { append(&value, 1); }
    void append(const T* values, size_t count) {
        if (inline_ && length_ + count <= kInline) {
            if (count) std::memcpy(inline_data_ + length_, values, count * sizeof(T));
            length_ += count;
            return;
        }
        MoveToHeap(length_ + count);
        heap_.insert(heap_.end(), values, values + count);
    }
    void resize(size_t n) {
        if (inline_ && n <= kInline) {
            if (n > length_) std::memset(inline_data_ + length_, 0, (n - length_) * sizeof(T));
            length_ = n;
            return;
        }
        MoveToHeap(n);
        heap_.resize(n, T{});
    }
    const T* data() const { return inline_ ? inline_data_ : heap_.data(); }
    size_t size() const { return inline_ ? length_ : heap_.size(); }
    size_t capacity() const { return inline_ ? kInline : heap_.capacity(); }
    bool is_inline() const { return inline_; }

private:
    void MoveToHeap(size_t needed) {
        if (!inline_) return;
        std::vector<T> heap;
        heap.reserve(needed < 2 * kInline ? 2 * kInline : needed);
        heap.assign(inline_data_, inline_data_ + length_);
        heap_.swap(heap);
        inline_ = false;
    }

    bool inline_ = true;
    uint64_t length_ = 0;
    T inline_data_[kInline];
    std::vector<T> heap_;
};

using InlineByteBuffer = InlineBuffer<uint8_t>;
using InlineCodePointBuffer = InlineBuffer<CodePoint>;

}  // namespace netweave::url
