#pragma once

#include <stdint.h>

namespace transcode {

// Open addressing: home slot key % kTrigramSlotCount, probing forward by kTrigramProbeStep; key 0
// marks an empty slot. A key is three windows-1251 lower-case letters, the first in the low byte.
struct TrigramSlot {
    uint32_t key;
    uint32_t weight;
};
constexpr uint32_t kTrigramSlotCount = 1987;
constexpr uint32_t kTrigramProbeStep = 118;
extern const TrigramSlot kTrigramSlots[kTrigramSlotCount];

// The weight of a trigram, 0 when it is not in the table.
inline uint32_t trigram_weight(uint32_t key) {
    uint32_t slot = key % kTrigramSlotCount;
    for (uint32_t probes = 0; probes < kTrigramSlotCount; ++probes) {
        const TrigramSlot& entry = kTrigramSlots[slot];
        if (entry.key == key) return entry.weight;
        if (entry.key == 0) return 0;
        slot += kTrigramProbeStep;
        if (slot >= kTrigramSlotCount) slot -= kTrigramSlotCount;
    }
    return 0;
}

}  // namespace transcode
