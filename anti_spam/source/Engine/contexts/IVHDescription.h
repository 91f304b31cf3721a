#pragma once

// Bounded reading of the image-signature bases' description and names sections.

#include <cstdint>
#include <cstring>

namespace ivh_description {

constexpr uint64_t kDescriptionHeader = 24;

// A bounded reader over one section's bytes; every read that would pass the end fails.
class SectionReader {
public:
    SectionReader(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    bool ReadU32(uint64_t* at, uint32_t* value) const {
        if (*at > size_ || size_ - *at < 4) return false;
        std::memcpy(value, data_ + *at, 4);
        *at += 4;
        return true;
    }
    // Skips `count` items of `width` bytes.
    bool Skip(uint64_t* at, uint64_t count, uint64_t width) const {
        if (*at > size_ || (width != 0 && count > (size_ - *at) / width)) return false;
        *at += count * width;
        return true;
    }
    const uint8_t* At(uint64_t at) const { return data_ + at; }
    uint64_t size() const { return size_; }

    // The offset of record `number` (from 1; 0 counts as 1) of records made of a u32 count and
    // count items of `width` bytes, or (width 0) ceil(count / 2) bytes.
    bool FindRecord(uint32_t number, uint64_t width, uint64_t* offset) const {
        if (number == 0) number = 1;
        uint64_t at = kDescriptionHeader;
        if (at > size_) return false;
        for (uint32_t i = 1; i < number; ++i) {
            uint32_t count = 0;
            if (!ReadU32(&at, &count)) return false;
            if (!(width == 0 ? Skip(&at, (uint64_t{count} + 1) / 2, 1) : Skip(&at, count, width))) return false;
        }
        *offset = at;
        return true;
    }

private:
    const uint8_t* data_;
    uint64_t size_;
};

}  // namespace ivh_description
