#pragma once

// The HTTPS exchange's in-memory byte stream on the host's allocator: appended to at its end, read from a read
// position, and failed once a read runs out or an append passes its limit.

#include <cstdint>
#include <cstring>

#include "lantrel/LantrelText.h"

namespace lantrel {

class ExchangeBuffer {
public:
    explicit ExchangeBuffer(const VEXAllocator* allocator, uint64_t limit = UINT64_MAX)
        : bytes_(MakeArray<uint8_t>(allocator)), limit_(limit) {}

    // The count appended: 0 and failed when the limit would be passed or memory runs out.
    uint64_t Write(const void* data, uint64_t count) {
        if (failed_ || count > limit_ - bytes_.size()) {
            failed_ = true;
            return 0;
        }
        try {
            const uint8_t* from = static_cast<const uint8_t*>(data);
            bytes_.insert(bytes_.end(), from, from + count);
        } catch (const VEXErrorException&) {
            failed_ = true;
            return 0;
        }
        return count;
    }

    // Up to count bytes from the read position; failed when fewer than count were left.
    uint64_t Read(void* out, uint64_t count) {
        const uint64_t left = bytes_.size() - read_;
        const uint64_t n = count < left ? count : left;
        if (n > 0) {
            std::memcpy(out, bytes_.data() + read_, n);
        }
        read_ += n;
        if (n < count) {
            failed_ = true;
        }
        return n;
    }

    void Clear() {
        bytes_.clear();
        read_ = 0;
        failed_ = false;
    }

    bool failed() const { return failed_; }
    const uint8_t* data() const { return bytes_.data(); }
    uint64_t size() const { return bytes_.size(); }

private:
    Array<uint8_t> bytes_;
    uint64_t read_ = 0;
    uint64_t limit_;
    bool failed_ = false;
};

}  // namespace lantrel
