#pragma once

// The compiled form of a pattern trie that the mask matcher walks: one buffer of 32-bit aligned
// blocks in level order, each an optional chain node (a run of literal characters) and a node
// with its sorted child characters and relative child offsets. No pointers, so a walk needs no
// allocation.
//
// Node: flags (1 star child, 2 any child, 4 terminal), n, n characters, padding to
// H = 4 * ceil((n + 2) / 4), the id when terminal, n child offsets, the star and any offsets.
// Chain node: 8, m, m characters, padding to 4 * ceil((m + 2) / 4). An offset is the distance
// from the node's flags byte to the child's block.

#include <cstdint>
#include <memory>
#include <vector>

#include "um/pattern_trie.h"

namespace um::db::mask {

constexpr uint8_t kNodeStarChild = 1;
constexpr uint8_t kNodeAnyChild = 2;
constexpr uint8_t kNodeTerminal = 4;
constexpr uint8_t kChainNode = 8;
// Bodies on one chain; the characters of a chain are one fewer.
constexpr uint32_t kChainLimit = 255;

struct CompactMaskTrie {
    std::vector<uint32_t> words;
    uint32_t node_count = 0;
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(words.data()); }
    size_t size() const { return words.size() * 4; }
};

struct TrieMeasure {
    uint64_t bytes = 0;
    uint32_t nodes = 0;
};

// Sets the block offset of every block's end body; raises um::OutOfRangeError when the image
// would not be addressable by 32-bit offsets.
TrieMeasure MeasureCompactTrie(NodeBody& root, uint32_t chain_limit);
// Into a zeroed buffer of the measured size; um::OutOfRangeError for more than 255 children.
void WriteCompactTrie(const NodeBody& root, uint8_t* buffer, uint32_t chain_limit);
// Measure and write; null for a root without children.
std::unique_ptr<CompactMaskTrie> CompileTrie(NodeBody& root);

}  // namespace um::db::mask
