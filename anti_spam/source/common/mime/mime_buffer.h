#pragma once
#include <cstdint>
#include <cstring>

#include "mime_sys.h"

// A growable byte buffer that keeps a NUL after its bytes. Growth at least doubles, so feeding a
// body one byte at a time stays linear.
struct MimeBuffer {
    char* data = nullptr;
    uint32_t length = 0;
    uint32_t capacity = 0;

    bool Append(const VEXAllocator* allocator, const char* bytes, size_t n, size_t step = 0) {
        if (n == 0 && data) return true;
        const uint64_t needed = uint64_t(length) + n + 1;
        if (needed > UINT32_MAX) return false;
        if (needed > capacity) {
            uint64_t c = uint64_t(capacity) * 2;
            if (step) c = c > (length + n + step) / step * step ? c : (length + n + step) / step * step;
            if (c < needed) c = needed;
            if (c < 64) c = 64;
            if (c > UINT32_MAX) c = needed;
            auto* grown = static_cast<char*>(VEXRealloc(allocator, data, c));
            if (!grown) return false;
            data = grown;
            capacity = static_cast<uint32_t>(c);
        }
        if (n) std::memcpy(data + length, bytes, n);
        length += static_cast<uint32_t>(n);
        data[length] = 0;
        return true;
    }
    void Free(const VEXAllocator* allocator) {
        VEXFree(allocator, data);
        data = nullptr;
        length = capacity = 0;
    }
};
