#pragma once

// Readers of the compiled reputation blocks, searched in place over the bytes of a base section.
// Address block: u64 n, u64 m, n ascending u32 addresses, m ranges {u32 address, u8 prefix},
// little-endian, exactly 16 + 4n + 5m bytes. Name block: NUL-terminated texts in strcmp order.
// Attach throws std::invalid_argument ("invalid data", "invalid data size"); the caller keeps the
// bytes alive.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/file_utils.h"

// "%d.%d.%d.%d" with an optional "/%d": octets up to 255, prefix up to 32 (32 when absent).
bool ParseIPv4Prefix(const char* text, uint32_t* address, uint32_t* prefix);

class IPListIndex {
public:
    void Attach(const void* data, size_t size);
    bool Contains(const char* text) const;

private:
    const uint8_t* data_ = nullptr;
    uint64_t singles_ = 0;
    uint64_t ranges_ = 0;
};

class StringListIndex {
public:
    explicit StringListIndex(const VEXAllocator* allocator) : texts_(VexStdAllocator<const char*>(allocator)) {}
    void Attach(const void* data, size_t size);
    bool Contains(const char* text) const;

private:
    std::vector<const char*, VexStdAllocator<const char*>> texts_;
};
