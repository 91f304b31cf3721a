#pragma once

// Small unsigned values packed w bits each into 32-bit words, least significant bit first; an
// element may straddle two words. With w = 0 there are no words and every element reads as the
// stored maximum.

#include <cstdint>
#include <memory>
#include <vector>

namespace um::intl {

class BitPackedArray {
public:
    // All elements 0. Throws std::out_of_range "width requested is too large" above 31 bits.
    BitPackedArray(uint32_t width, uint32_t max, uint32_t count);

    // The array for these values: the width the largest one needs (0 when it is 0), every value
    // written in order. Throws as the constructor.
    static std::unique_ptr<BitPackedArray> Pack(const std::vector<uint32_t>& values);

    // Caller keeps i < count().
    void Set(uint32_t i, uint32_t value);
    uint32_t Get(uint32_t i) const;

    uint32_t width() const { return width_; }
    uint32_t max() const { return max_; }
    uint32_t count() const { return count_; }
    const std::vector<uint32_t>& words() const { return words_; }

private:
    std::vector<uint32_t> words_;
    uint32_t mask_;
    uint32_t width_;
    uint32_t rest_;  // 32 - width
    uint32_t max_;
    uint32_t count_;
};

}  // namespace um::intl
