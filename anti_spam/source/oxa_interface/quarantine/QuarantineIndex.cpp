/*
 * Walks packed entries in one byte buffer by adding each entry's header and id length to its
 * offset. Next moves the cursor past deleted entries and stops at the first live one, Find
 * searches from that cursor, and Append writes at used_ and can reclaim what lies before the
 * cursor. Next and a plain Find also remember the offset they answered, so that removing the same
 * id afterwards can skip the scan.
 */
#include "QuarantineIndex.h"

#include <algorithm>
#include <cstring>

#include "QuarantineFiles.h"

namespace vex_engine::quarantine {
VEX_GENERATION_BEGIN

void QuarantineIndex::Preallocate(uint32_t countLimit) {
    const size_t bytes = countLimit != 0 ? size_t{70} * countLimit : 7000;
    if (bytes > buffer_.size())
        buffer_.resize(bytes);
}

// The order of the tests matters: neither subtraction can wrap, and the length is read only once
// the ten header bytes are known to be there.
bool QuarantineIndex::Fits(size_t at) const {
    return at <= used_ && used_ - at >= kHeaderSize && used_ - at - kHeaderSize >= LengthAt(at);
}

uint16_t QuarantineIndex::LengthAt(size_t at) const {
    uint16_t length;
    std::memcpy(&length, buffer_.data() + at + 8, sizeof length);
    return length;
}

uint64_t QuarantineIndex::CounterAt(size_t at) const {
    uint64_t counter;
    std::memcpy(&counter, buffer_.data() + at, sizeof counter);
    return counter;
}

bool QuarantineIndex::Matches(size_t at, std::string_view id) const {
    const uint8_t* bytes = buffer_.data() + at + kHeaderSize;
    return bytes[0] != 0 && LengthAt(at) == id.size() && std::memcmp(bytes, id.data(), id.size()) == 0;
}

void QuarantineIndex::DropConsumed() {
    if (cursor_ == 0)
        return;
    std::memmove(buffer_.data(), buffer_.data() + cursor_, used_ - cursor_);
    std::memset(buffer_.data() + used_ - cursor_, 0, cursor_);
    used_ -= cursor_;
    // With 60 bytes used, cursor 24 and remembered 36, 36 bytes move down and the remembered
    // offset becomes 12. An offset before the cursor points at reclaimed bytes and is forgotten.
    if (remembered_ != kNone)
        remembered_ = remembered_ >= cursor_ ? remembered_ - cursor_ : kNone;
    cursor_ = 0;
}

void QuarantineIndex::Grow(size_t needed) {
    size_t capacity = buffer_.size();
    if constexpr (kVexOlderGeneration) {
        // With a capacity of 7000 and 7015 bytes needed, the buffer grows to 10522.
        if (used_ * 10 > capacity * 9 || needed > capacity)
            capacity = std::max(needed + needed / 2, needed);
    } else if (needed > capacity) {
        capacity = std::max({capacity * 2, needed, size_t{4}});
    }
    if (capacity != buffer_.size())
        buffer_.resize(capacity);
}

method_result_t QuarantineIndex::Append(uint64_t counter, std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength)
        return kBadArgument;
    ++sequence_;
    const size_t entry = kHeaderSize + id.size();
    if constexpr (kVexOlderGeneration) {
        if (used_ + entry > buffer_.size()) {
            DropConsumed();
            Grow(used_ + entry);
        }
    } else {
        DropConsumed();
        Grow(used_ + entry);
    }
    // Taken after Grow, since resizing may move the buffer.
    uint8_t* at = buffer_.data() + used_;
    const uint16_t length = static_cast<uint16_t>(id.size());
    std::memcpy(at, &counter, sizeof counter);
    std::memcpy(at + 8, &length, sizeof length);
    std::memcpy(at + kHeaderSize, id.data(), id.size());
    used_ += entry;
    return kOk;
}

method_result_t QuarantineIndex::Find(std::string_view id, uint64_t& counter, bool remove) {
    ++sequence_;
    if (remove && remembered_ != kNone) {
        // In the older generation an entry at offset 0 goes through the scan instead.
        const bool usable = kVexOlderGeneration ? remembered_ > 0 : remembered_ >= cursor_;
        if (usable && Fits(remembered_) && Matches(remembered_, id)) {
            buffer_[remembered_ + kHeaderSize] = 0;
            counter = CounterAt(remembered_);
            remembered_ = kNone;
            return kOk;
        }
    }
    // From the cursor, never from the remembered entry: one before it would be missed.
    for (size_t at = cursor_; at < used_; at += kHeaderSize + LengthAt(at)) {
        if (!Fits(at))
            return kFileFailed;
        // A deleted entry never matches but keeps its length, so the loop can step over it. Of two
        // live entries with the same id, the first one from the cursor is answered.
        if (!Matches(at, id))
            continue;
        counter = CounterAt(at);
        if (remove) {
            buffer_[at + kHeaderSize] = 0;
            remembered_ = kNone;
        } else {
            remembered_ = at;
        }
        return kOk;
    }
    return kNotFound;
}

method_result_t QuarantineIndex::Next(uint64_t& counter, std::string& id) {
    ++sequence_;
    while (cursor_ < used_) {
        if (!Fits(cursor_))
            return kFileFailed;
        const uint8_t* bytes = buffer_.data() + cursor_ + kHeaderSize;
        const uint16_t length = LengthAt(cursor_);
        if (bytes[0] == 0) {
            cursor_ += kHeaderSize + length;
            continue;
        }
        counter = CounterAt(cursor_);
        id.assign(reinterpret_cast<const char*>(bytes), length);
        // The cursor stays on this entry, so another Next answers it again until it is deleted.
        remembered_ = cursor_;
        return kOk;
    }
    return kNotFound;
}

VEX_GENERATION_END
}  // namespace vex_engine::quarantine
