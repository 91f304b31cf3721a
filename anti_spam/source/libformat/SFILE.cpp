/*
 * Points the source at a buffer and moves forward within it, keeping the push-back byte in step.
 */
#include "SFILE.h"

#include <cstring>

void SFILE::Open(const uint8_t* data, size_t size, size_t bound) {
    Reset();
    data_ = data;
    if (data == nullptr) {
        size_ = 0;
    } else if (size == 0) {
        const void* zero = std::memchr(data, 0, bound);
        size_ = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : bound;
    } else {
        size_ = size;
    }
}

bool SFILE::Skip(uint64_t n) {
    if (n == 0) {
        return true;
    }
    // The pushed-back byte is next in line, so it counts as one of the n.
    if (pushback_ >= 0) {
        pushback_ = -1;
        --n;
    }
    // Comparing with the bytes left avoids an overflow of position_ + n.
    if (n > size_ - position_) {
        position_ = size_;
        return false;
    }
    position_ += static_cast<size_t>(n);
    return true;
}
