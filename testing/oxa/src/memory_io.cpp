/*
 * Implements a seekable byte stream over a growable buffer, with settings that make transfers fail
 * or come up short. Reads, writes and seeks share one position.
 */
#include "testing/oxa/memory_io.h"

#include <algorithm>
#include <cstring>

namespace vextest::oxa {

using ::oxa::result_t;

result_t MemoryIo::Read(void* buffer, uint32_t size, int32_t* read) {
    if (read_failure_) return read_failure_;
    // A position at or past the end gives 0 bytes and success, not an error.
    uint64_t n = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    // With 10 bytes left, size 8 and chunk_ 3, this reads 3.
    n = std::min<uint64_t>({n, size, chunk_, INT32_MAX});
    if (n) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    *read = static_cast<int32_t>(n);
    return 0;
}

result_t MemoryIo::Write(const void* data, uint32_t size, int32_t* written) {
    if (write_failure_) return write_failure_;
    // With short_by_ 4, a write of 10 stores 6.
    const uint32_t n = size > short_by_ ? size - short_by_ : 0;
    // Also fills the gap left by a seek past the end.
    if (bytes_.size() < position_ + n) bytes_.resize(position_ + n);
    if (n) std::memcpy(bytes_.data() + position_, data, n);
    position_ += n;
    *written = static_cast<int32_t>(n);
    return 0;
}

result_t MemoryIo::Seek(int32_t origin, uint64_t offset, uint64_t* position) {
    const uint64_t base = origin == 1 ? position_ : origin == 2 ? bytes_.size() : 0;
    if (origin < 0 || origin > 2) return ::oxa::result::InvalidArgument;
    // The sum wraps, so offset 2^64 - 4 from base 10 lands at 6.
    position_ = base + offset;
    if (position) *position = position_;
    return 0;
}

result_t MemoryIo::Tell(uint64_t* position) {
    *position = position_;
    return 0;
}

result_t MemoryIo::GetSize(uint64_t* size) {
    *size = bytes_.size();
    return 0;
}

result_t MemoryIo::SetSize(uint64_t size) {
    bytes_.resize(size);
    return 0;
}

result_t MemoryIo::Flush() {
    ++flushes_;
    return 0;
}

}  // namespace vextest::oxa
