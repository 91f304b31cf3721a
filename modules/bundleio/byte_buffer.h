#pragma once

// An owning, growable byte array on the ordinary heap. Growth never throws: a refusal is a false
// result, which callers answer with the out-of-memory code.

#include <cstddef>
#include <cstdint>

namespace bundleio {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept { Swap(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        TakeOver(other);
        return *this;
    }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // New bytes are zero.
    bool Resize(size_t size);
    void Shorten(size_t size) {
        if (size < size_) size_ = size;
    }
    // Grows to the larger of twice the size and what is needed.
    bool Append(const uint8_t* bytes, size_t size);
    // Frees this buffer's memory and takes `other`'s, leaving `other` empty.
    void TakeOver(ByteBuffer& other);
    void Swap(ByteBuffer& other) noexcept;

private:
    bool Reserve(size_t capacity);

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Where the buffers take their memory (std::realloc unless replaced); tests count through it.
using BufferRealloc = void* (*)(void* block, size_t size);
void SetBufferRealloc(BufferRealloc realloc_fn);

}  // namespace bundleio
