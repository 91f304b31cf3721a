/*
 * Offers file operations over a memory block of fixed size. Read and Write both ask Available how
 * much fits between position_ and size_, so they shorten a request at the end and never grow the
 * block.
 */
#include "DIdavo/MemBuffer.h"

#include <string.h>

// With size_ 10 and position_ 7, a request for 5 gives 3; at or past the end it gives 0.
int64_t MemBuffer::Available(int64_t wanted) const {
    if (wanted <= 0 || position_ < 0 || position_ >= size_) return 0;
    int64_t left = size_ - position_;
    return wanted < left ? wanted : left;
}

int64_t MemBuffer::Read(void* buffer, int64_t size) {
    if (data_ == nullptr) return -1;
    int64_t n = Available(size);
    if (n > 0) memcpy(buffer, data_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t MemBuffer::Write(const void* bytes, int64_t size) {
    if (data_ == nullptr) return -1;
    int64_t n = Available(size);
    if (n > 0) memcpy(data_ + position_, bytes, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t MemBuffer::Seek(int64_t offset, int whence) {
    int64_t base;
    switch (whence) {
        case 0: base = 0; break;
        case 1: base = position_; break;
        case 2: base = size_; break;
        default: return -1;
    }
    int64_t position;
    // A position past the end is accepted, and later reads and writes there move 0 bytes.
    if (__builtin_add_overflow(base, offset, &position) || position < 0) return -1;
    position_ = position;
    return position_;
}

int64_t MemBuffer::SeekEx(int64_t offset, int whence, void** address) {
    if (address != nullptr) *address = nullptr;
    int64_t position = Seek(offset, whence);
    if (position >= 0 && data_ != nullptr && position < size_ && address != nullptr) *address = data_ + position;
    return position;
}

int MemBuffer::Truncate(int64_t length) {
    if (length > size_ || length < 0) return 0;
    // Only the tail is cleared; size_ stays the same.
    if (data_ != nullptr) memset(data_ + length, 0, static_cast<size_t>(size_ - length));
    return 1;
}
