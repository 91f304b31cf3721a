/*
 * Bounds the compiler's queue and removes what is no longer needed from it. Configuration items
 * first overwrite the limits, then trimming maps each entry to one limit and spends that limit
 * from the newest entry backwards. Timestamps play no part in trimming, which relies on the queue
 * being ordered oldest first.
 */
#include "lantrel/compiler/CompilerQueue.h"

#include <algorithm>

namespace lantrel {

void ApplyConfig(CompilerLimits& limits, const dwc::ClientConfigList& list) {
    // Alternative numbers of the limits, by index.
    static constexpr int32_t kAlternatives[CompilerLimits::kCount] = {2, 1, 3, 4, 13, 5, 6, 18};
    // The table position is the limit's index and the number there is the selector that sets it:
    // an item with selector 13 sits at position 4 and so sets kMaxIVH11.
    for (int64_t i = 0; i < list.size(); ++i) {
        const dwc::ClientConfigItem& item = list[i];
        for (int index = 0; index < CompilerLimits::kCount; ++index) {
            if (item.Selector() != kAlternatives[index]) continue;
            item.ForValue([&](const auto& value) {
                // ForValue passes whichever type the item holds, so the check is made at compile
                // time; a value that is not uint32_t leaves the limit alone.
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, uint32_t>) limits.values[index] = value;
            });
        }
    }
}

namespace {

// The limit an entry counts against, or -1 for one that is never dropped.
int BudgetOf(const CompilerQueueEntry& entry) {
    switch (entry.item.Selector()) {
        case dwc::BaseItem::kPlainTerm: return CompilerLimits::kMaxTerms;
        case dwc::BaseItem::kDaroD: return CompilerLimits::kMaxDaroD;
        case dwc::BaseItem::kPlainIVH: {
            const dwc::PlainIVHItem* ivh = entry.item.Get_PlainIVH();
            // A missing record counts as type 0, which has no limit and is kept.
            switch (ivh != nullptr ? ivh->IVHType : 0) {
                case 1: return CompilerLimits::kMaxIVH1;
                case 10: return CompilerLimits::kMaxIVH10;
                case 11: return CompilerLimits::kMaxIVH11;
                case 12: return CompilerLimits::kMaxIVH12;
                case 13: return CompilerLimits::kMaxIVH13;
                default: return -1;
            }
        }
        default: return -1;
    }
}

template <class Drop>
void EraseIf(CompilerQueue& queue, Drop drop) {
    queue.erase(std::remove_if(queue.begin(), queue.end(), drop), queue.end());
}

}  // namespace

void TrimQueue(CompilerQueue& queue, const CompilerLimits& limits) {
    // A queue shorter than the smallest limit cannot exceed any of them, so the full pass is
    // skipped. The loop starts at index 2 because index 1 is an interval, not a count.
    uint32_t smallest = limits.values[CompilerLimits::kMaxTerms];
    for (int index = CompilerLimits::kMaxIVH1; index < CompilerLimits::kCount; ++index)
        smallest = std::min(smallest, limits.values[index]);
    if (queue.size() < smallest) return;
    uint32_t budgets[CompilerLimits::kCount];
    std::copy(std::begin(limits.values), std::end(limits.values), budgets);
    // Marked newest first, so the oldest of a kind go.
    List<bool> dropped(queue.size(), false, VexStdAllocator<bool>(queue.get_allocator()));
    // The test runs before the decrement, so the body sees size - 1 down to 0. With a limit of 2
    // and terms A, B, C, the budget goes to C and B, and A is marked.
    for (size_t i = queue.size(); i-- > 0;) {
        const int budget = BudgetOf(queue[i]);
        if (budget < 0) continue;
        if (budgets[budget] == 0) {
            dropped[i] = true;
        } else {
            --budgets[budget];
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        if (dropped[i]) continue;
        // kept never passes i, so a move only overwrites a slot already dealt with; the check
        // avoids moving an entry onto itself.
        if (kept != i) queue[kept] = std::move(queue[i]);
        ++kept;
    }
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(kept), queue.end());
}

void RemoveUpTo(CompilerQueue& queue, uint64_t timestamp) {
    EraseIf(queue, [&](const CompilerQueueEntry& entry) { return entry.timestamp <= timestamp; });
}

bool HoldsItem(const CompilerQueue& queue, const dwc::BaseItem& item) {
    return std::any_of(queue.begin(), queue.end(),
                       [&](const CompilerQueueEntry& entry) { return SameBaseItem(entry.item, item); });
}

}  // namespace lantrel
