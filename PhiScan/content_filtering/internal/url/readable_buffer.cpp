/*
 * Serves seeks and reads from borrowed memory through one position that stays between 0 and the
 * size, so a read reaching past the end is shortened rather than refused.
 */
#include "internal/url/readable_buffer.h"

#include <algorithm>
#include <cstring>

#include "ap/error.h"

namespace util {

ReadableBuffer::ReadableBuffer(const void* data, int32_t size)
    : data_(static_cast<const unsigned char*>(data)), size_(std::max(size, 0)) {
    if (!data_) ap::ThrowError("ReadableBuffer: inited with nullptr");
}

int64_t ReadableBuffer::file_seek(int64_t offset) {
    if (offset < 0 || offset >= size_) return -1;
    position_ = static_cast<int32_t>(offset);
    return offset;
}

int64_t ReadableBuffer::file_read(void* buffer, uint64_t n) {
    // The minimum is taken in 64 bits before narrowing, so a huge n cannot turn negative.
    const auto m = static_cast<int32_t>(std::min<uint64_t>(n, static_cast<uint64_t>(size_ - position_)));
    if (m > 0) std::memcpy(buffer, data_ + position_, static_cast<size_t>(m));
    position_ += m;
    return m;
}

}  // namespace util
