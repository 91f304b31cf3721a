#pragma once

// The trie a masks store collects its keys in while it loads. Siblings sit in a plain search tree
// ordered by symbol; a node with three or more children keeps its smallest and largest child in a
// header, so the mostly sorted keys of a base attach new children without a search. Nodes and
// headers come from block pools that are freed all at once.

#include <cstdint>
#include <utility>
#include <vector>

#include "um/block_pool.h"
#include "um/mask_pattern.h"

namespace um::db::mask {

struct PatternNode;

// Zeroed by the pools; the root is value-initialised.
struct NodeBody {
    void* children;  // by kind: nothing, the child, the tree root, the header
    uint8_t kind;    // 0, 1, 2 children, 3 three or more under a header
    uint32_t id;
    uint32_t block_offset;  // the compiler's
    uint8_t terminal;
};

struct PatternNode {
    int32_t symbol;
    NodeBody body;
    PatternNode* parent;
    PatternNode* left;
    PatternNode* right;
};

struct ChildSetHeader {
    uint32_t count;
    PatternNode* root;
    PatternNode* smallest;
    PatternNode* largest;
};

struct NodePools {
    intl::BlockPool<PatternNode> nodes;
    intl::BlockPool<ChildSetHeader> headers;
};

// The children of a body in ascending symbol order.
std::vector<PatternNode*> Children(const NodeBody& body);
// The same into `out` (replaced), with scratch for the walk, for callers that visit every node.
void ChildrenInto(const NodeBody& body, std::vector<PatternNode*>& out, std::vector<PatternNode*>& stack);
size_t ChildCount(const NodeBody& body);

class PatternTrie {
public:
    explicit PatternTrie(NodePools& pools) : pools_(&pools) {}

    // -1 for an empty sequence and -2 for the single STAR, the trie untouched; else the id of the
    // end node, which takes `counter` (and advances it) when it was not yet terminal.
    uint32_t InsertCounted(const int32_t* first, const int32_t* last, uint32_t& counter);
    // A non-empty sequence; the end node keeps the first id it was given.
    uint32_t InsertWithId(const int32_t* first, const int32_t* last, uint32_t id);

    const NodeBody& root() const { return root_; }
    NodeBody& root() { return root_; }
    bool empty() const { return root_.kind == 0; }

    // For tests: every key with its id, ordered by id.
    std::vector<std::pair<Symbols, uint32_t>> Keys() const;

private:
    NodeBody* Walk(const int32_t* first, const int32_t* last);
    PatternNode* Child(NodeBody& body, int32_t symbol);

    NodePools* pools_;
    NodeBody root_{};
};

}  // namespace um::db::mask
