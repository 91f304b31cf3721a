/*
 * Answers whether an address or a string is in a list held in a block of memory. Attach takes the
 * block and Contains then runs binary searches over it, so the entries must already be sorted;
 * Attach does not check their order. Both indexes keep pointers into the block instead of copying
 * it, so it must outlive them.
 */
#include "ListIndex.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// memcpy because entries may be unaligned: ranges are 5 bytes apart.
uint32_t ReadU32(const uint8_t* p) {
    uint32_t value;
    memcpy(&value, p, 4);
    return value;
}

uint64_t ReadU64(const uint8_t* p) {
    uint64_t value;
    memcpy(&value, p, 8);
    return value;
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. The prefix must
// not exceed 32; 24 gives 0xFFFFFF00.
uint32_t Mask(uint32_t prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }
uint32_t First(uint32_t address, uint32_t prefix) { return address & Mask(prefix); }
uint32_t Last(uint32_t address, uint32_t prefix) { return address | ~Mask(prefix); }

}  // namespace

// Without a "/" part the prefix is 32, a single address. The outputs are written only on success.
bool ParseIPv4Prefix(const char* text, uint32_t* address, uint32_t* prefix) {
    if (text == nullptr) return false;
    int o[5] = {0, 0, 0, 0, 0};
    int n = sscanf(text, "%d.%d.%d.%d/%d", &o[0], &o[1], &o[2], &o[3], &o[4]);
    if (n != 4 && n != 5) return false;
    for (int i = 0; i < 4; ++i) {
        // The cast turns negative numbers into huge ones, so one comparison covers both ends.
        if (static_cast<unsigned>(o[i]) > 255) return false;
    }
    uint32_t p = n == 5 ? static_cast<uint32_t>(o[4]) : 32;
    if (p > 32) return false;
    *address = (static_cast<uint32_t>(o[0]) << 24) | (static_cast<uint32_t>(o[1]) << 16) |
               (static_cast<uint32_t>(o[2]) << 8) | static_cast<uint32_t>(o[3]);
    *prefix = p;
    return true;
}

void IPListIndex::Attach(const void* data, size_t size) {
    if (data == nullptr) throw std::invalid_argument("invalid data");
    if (size < 16) throw std::invalid_argument("invalid data size");
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint64_t n = ReadU64(bytes);
    const uint64_t m = ReadU64(bytes + 8);
    // Counts from the block itself: a hostile pair must not wrap the size computation.
    const uint64_t room = size - 16;
    // The order matters: n is bounded before 4 * n is computed, so neither the product nor the
    // subtraction can wrap. A 33-byte block leaves 17, which fits n = 3 and m = 1 (12 + 5).
    if (n > room / 4 || m > (room - 4 * n) / 5 || 4 * n + 5 * m != room) {
        throw std::invalid_argument("invalid data size");
    }
    data_ = bytes;
    singles_ = n;
    ranges_ = m;
}

bool IPListIndex::Contains(const char* text) const {
    if (data_ == nullptr) return false;
    uint32_t address = 0;
    uint32_t prefix = 0;
    if (!ParseIPv4Prefix(text, &address, &prefix)) return false;
    const uint32_t first = First(address, prefix);
    const uint32_t last = Last(address, prefix);

    const uint8_t* ranges = data_ + 16 + 4 * singles_;
    uint64_t low = 0;
    uint64_t high = ranges_;
    // Finds the first range that ends at or after the query's start. Looking at that one range is
    // enough when ranges are sorted and do not overlap.
    while (low < high) {
        uint64_t mid = low + (high - low) / 2;
        const uint8_t* r = ranges + 5 * mid;
        if (Last(ReadU32(r), r[4] > 32 ? 32 : r[4]) < first) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low < ranges_) {
        const uint8_t* r = ranges + 5 * low;
        if (First(ReadU32(r), r[4] > 32 ? 32 : r[4]) <= last) return true;
    }

    const uint8_t* singles = data_ + 16;
    low = 0;
    high = singles_;
    while (low < high) {
        uint64_t mid = low + (high - low) / 2;
        if (ReadU32(singles + 4 * mid) < address) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low < singles_ && ReadU32(singles + 4 * low) == address;
}

void StringListIndex::Attach(const void* data, size_t size) {
    if (data == nullptr) throw std::invalid_argument("invalid data");
    texts_.clear();
    const char* bytes = static_cast<const char*>(data);
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        // Only text closed by a NUL is added, so strcmp stays inside the block: "a\0b\0c" with
        // size 5 gives "a" and "b".
        if (bytes[i] == '\0') {
            texts_.push_back(bytes + start);
            start = i + 1;
        }
    }
}

bool StringListIndex::Contains(const char* text) const {
    if (text == nullptr) return false;
    size_t low = 0;
    size_t high = texts_.size();
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        // The list must be in strcmp order, which compares bytes as unsigned.
        if (strcmp(texts_[mid], text) < 0) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low < texts_.size() && strcmp(texts_[low], text) == 0;
}
