#pragma once

// The store's index: one buffer of packed entries {counter u64, length u16, id bytes} in the
// order they were appended. Deleting zeroes an entry's first id byte; the deleted entries before
// the cursor are reclaimed by a later append. Not locked: the store holds its lock around every
// call. In the older generation it keeps the older build's preallocated buffer and its
// append and deleting-lookup rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QuarantineInterfaces.h"
#include "vex_generation.h"

namespace vex_engine::quarantine {
VEX_GENERATION_BEGIN

class QuarantineIndex {
public:
    static constexpr size_t kHeaderSize = 10;
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // The older build's buffer for the count limit: 70 bytes a message, 7000 without a limit.
    void Preallocate(uint32_t countLimit);
    // kBadArgument for an empty id or one above 65535 bytes.
    method_result_t Append(uint64_t counter, std::string_view id);
    // kNotFound when no live entry has the id, kFileFailed for a damaged buffer.
    method_result_t Find(std::string_view id, uint64_t& counter, bool remove);
    // The oldest live entry, left in place.
    method_result_t Next(uint64_t& counter, std::string& id);

    // Every call above counts one; made ids use it.
    uint64_t sequence() const { return sequence_; }
    size_t capacity() const { return buffer_.size(); }
    size_t used() const { return used_; }
    size_t cursor() const { return cursor_; }
    size_t remembered() const { return remembered_; }

private:
    bool Fits(size_t at) const;
    uint16_t LengthAt(size_t at) const;
    uint64_t CounterAt(size_t at) const;
    bool Matches(size_t at, std::string_view id) const;
    void DropConsumed();
    void Grow(size_t needed);

    std::vector<uint8_t> buffer_;  // its size is the capacity; zero beyond `used_`
    size_t used_ = 0;
    size_t cursor_ = 0;
    size_t remembered_ = kNone;
    uint64_t sequence_ = 0;
};

VEX_GENERATION_END
}  // namespace vex_engine::quarantine
