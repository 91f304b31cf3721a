#pragma once

// The spam probability that a host sets on a session before a check, with the rule ids it
// applies to. The rules read it through the check context; a completed check resets it.

#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "wobl/array.h"

class SpamProbability {
public:
    explicit SpamProbability(const VEXAllocator* allocator) : ids_(allocator) {}

    // 0, or -1 when a probability above 0 is already stored. An id the list cannot take is skipped.
    int Set(uint8_t probability, const int32_t* ids, uint32_t count);
    // The stored probability; -1 when unset.
    int8_t Get() const { return probability_; }
    // 1 when the list is empty or holds the id.
    int HasRule(uint32_t id) const;
    void Reset();

    const wobl::array<uint32_t>& ids() const { return ids_; }

private:
    int8_t probability_ = -1;
    wobl::array<uint32_t> ids_;
};
