/*
 * Stores each element at bit i * width of a word array, with Set and Get sharing the same position
 * arithmetic. Pack chooses the width from the largest value and then fills the array through Set.
 */
#include "um/bit_packed_array.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace um::intl {

BitPackedArray::BitPackedArray(uint32_t width, uint32_t max, uint32_t count)
    : mask_(0), width_(width), rest_(32 - width), max_(max), count_(count) {
    // At 32 bits the mask shift below would be undefined, so 31 is the widest element.
    if (width > 31) throw std::out_of_range("width requested is too large");
    mask_ = (uint32_t{1} << width) - 1;
    // Rounded up to whole words: 7 elements of 5 bits take 35 bits, so 2 words.
    words_.assign((uint64_t{width} * count + 31) / 32, 0);
}

std::unique_ptr<BitPackedArray> BitPackedArray::Pack(const std::vector<uint32_t>& values) {
    const uint32_t max = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    const auto width = static_cast<uint32_t>(std::bit_width(max));
    auto array = std::make_unique<BitPackedArray>(width, max, static_cast<uint32_t>(values.size()));
    if (width > 0) {
        for (uint32_t i = 0; i < values.size(); ++i) array->Set(i, values[i]);
    }
    return array;
}

void BitPackedArray::Set(uint32_t i, uint32_t value) {
    if (width_ == 0) return;
    const uint64_t bit = uint64_t{i} * width_;
    const size_t q = bit / 32;
    const uint32_t o = bit % 32;
    const uint32_t v = value & mask_;
    words_[q] = (words_[q] & ~(mask_ << o)) | (v << o);
    // The element runs into the next word. With width 5 and i = 6 the bit is 30, so 2 low bits go
    // into this word and 3 into the next. The offset is nonzero here, which keeps the shift below
    // 32.
    if (o > rest_) {
        const uint32_t shift = 32 - o;
        words_[q + 1] = (words_[q + 1] & ~(mask_ >> shift)) | (v >> shift);
    }
}

uint32_t BitPackedArray::Get(uint32_t i) const {
    if (width_ == 0) return max_;
    const uint64_t bit = uint64_t{i} * width_;
    const size_t q = bit / 32;
    const uint32_t o = bit % 32;
    uint32_t v = words_[q] >> o;
    if (o > rest_) v |= words_[q + 1] << (32 - o);
    return v & mask_;
}

}  // namespace um::intl
