#pragma once

// The compiler's queues of entries, oldest first, and the limits that bound them.

#include <cstdint>

#include "cloud_records/ClientConfig.h"
#include "lantrel/LantrelText.h"
#include "lantrel/compiler/ServerBasesParser.h"

namespace lantrel {

using CompilerQueue = List<CompilerQueueEntry>;

struct CompilerLimits {
    enum Index : int {
        kMaxTerms = 0,
        kCompileMinInterval = 1,  // milliseconds
        kMaxIVH1 = 2,
        kMaxIVH10 = 3,
        kMaxIVH11 = 4,
        kMaxIVH12 = 5,
        kMaxIVH13 = 6,
        kMaxDaroD = 7,
        kCount = 8,
    };
    uint32_t values[kCount] = {10000, 1000, 10000, 10000, 10000, 10000, 10000, 10000};
};

// The configuration's compiler items overwrite their limits; a later item wins.
void ApplyConfig(CompilerLimits& limits, const dwc::ClientConfigList& list);

// Keeps the newest entries of each counted kind within its limit; the others keep their order.
void TrimQueue(CompilerQueue& queue, const CompilerLimits& limits);

// Removes every entry the offline bases already hold: a stamp at or below the given one.
void RemoveUpTo(CompilerQueue& queue, uint64_t timestamp);

// Whether the queue holds an entry with the same item.
bool HoldsItem(const CompilerQueue& queue, const dwc::BaseItem& item);

}  // namespace lantrel
