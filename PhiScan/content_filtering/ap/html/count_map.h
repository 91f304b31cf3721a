#pragma once

// Organisation counts keyed by organisation id, in key order, as the statistics records keep them.

#include <cstdint>
#include <map>

namespace ap {

using CountMap = std::map<uint64_t, uint32_t>;

inline void CountMapIncrement(CountMap& map, uint64_t key) { ++map[key]; }

inline void CountMapAdd(CountMap& map, const CountMap& other) {
    for (const auto& [key, count] : other) map[key] += count;
}

inline void CountMapIncrementKeys(CountMap& map, const CountMap& other) {
    for (const auto& entry : other) ++map[entry.first];
}

inline uint32_t CountMapTotal(const CountMap& map) {
    uint32_t total = 0;
    for (const auto& entry : map) total += entry.second;
    return total;
}

// Among equal counts the smallest key; 0 for an empty map.
inline uint64_t CountMapTopKey(const CountMap& map) {
    uint64_t top = 0;
    uint32_t best = 0;
    for (const auto& [key, count] : map)
        if (count > best) {
            best = count;
            top = key;
        }
    return top;
}

inline uint32_t CountMapGet(const CountMap& map, uint64_t key) {
    const auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

}  // namespace ap
