/*
 * Keeps one heap block with a used size and a larger or equal capacity. Growth goes through a
 * replaceable realloc function, while release goes straight to std::free. A failed growth leaves
 * the buffer as it was.
 */
#include "byte_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace bundleio {

namespace {

void* HeapRealloc(void* block, size_t size) { return std::realloc(block, size); }

std::atomic<BufferRealloc> g_realloc{HeapRealloc};

}  // namespace

// Null restores the default. A replacement must return blocks that std::free accepts, since the
// destructor and TakeOver use it.
void SetBufferRealloc(BufferRealloc realloc_fn) { g_realloc.store(realloc_fn ? realloc_fn : HeapRealloc); }

ByteBuffer::~ByteBuffer() { std::free(data_); }

bool ByteBuffer::Reserve(size_t capacity) {
    if (capacity <= capacity_) return true;
    void* grown = g_realloc.load()(data_, capacity);
    // A failed realloc keeps the old block, so the members must stay untouched.
    if (grown == nullptr) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    return true;
}

bool ByteBuffer::Resize(size_t size) {
    if (size > size_) {
        if (!Reserve(size)) return false;
        // Needed even within the capacity, where bytes from before a shortening may remain.
        std::memset(data_ + size_, 0, size - size_);
    }
    size_ = size;
    return true;
}

bool ByteBuffer::Append(const uint8_t* bytes, size_t size) {
    if (size == 0) return true;
    if (size > SIZE_MAX - size_) return false;
    const size_t needed = size_ + size;
    // A full 100-byte buffer grows to 200 for 1 more byte, but to 250 for 150 more. Past half of
    // SIZE_MAX doubling would wrap, so the exact need is used.
    if (needed > capacity_ && !Reserve(std::max(needed, size_ > SIZE_MAX / 2 ? needed : size_ * 2))) return false;
    std::memcpy(data_ + size_, bytes, size);
    size_ = needed;
    return true;
}

void ByteBuffer::TakeOver(ByteBuffer& other) {
    // Without this check the buffer would free its own block and keep the pointer to it.
    if (&other == this) return;
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
}

void ByteBuffer::Swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

}  // namespace bundleio
