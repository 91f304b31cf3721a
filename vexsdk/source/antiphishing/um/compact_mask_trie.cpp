/*
 * Turns a pointer-linked pattern trie into one flat buffer in two breadth-first passes. The
 * measuring pass gives each block its offset and stores it in the body that ends the block; the
 * writing pass reads those offsets back to fill in relative distances. Runs of single literal
 * children are folded into chain nodes by the same function in both passes, so both must use the
 * same chain limit. A trie holding only the literal abc takes 20 bytes: 8 for the root with a, 4
 * for the chain bc, 8 for the terminal node.
 */
#include "um/compact_mask_trie.h"

#include <cstring>
#include <deque>

#include "um/error.h"

namespace um::db::mask {

namespace {

// The run of literals below a child and the body where it stops; that body gets a full node right
// after the chain.
struct Chain {
    const NodeBody* end;
    uint32_t length;  // characters taken
};

bool IsCharacter(int32_t symbol) { return symbol != STAR && symbol != ANY; }

// A chain goes on only through bodies with a single literal child. A terminal body ends it, since
// its id needs a full node, and so does a star or any child. With a limit of 255 at most 254
// characters are taken.
Chain FollowChain(const NodeBody& start, uint32_t chain_limit) {
    const NodeBody* body = &start;
    uint32_t m = 0;
    while (body->kind == 1 && !body->terminal && m + 1 < chain_limit) {
        const auto* only = static_cast<const PatternNode*>(body->children);
        if (!IsCharacter(only->symbol)) break;
        ++m;
        body = &only->body;
    }
    return {body, m};
}

// Flags byte, count byte and n characters, rounded up to 4: n = 2 gives 4, n = 3 gives 8.
uint64_t Padded(uint64_t n) { return 4 * ((n + 2 + 3) / 4); }

uint64_t ChainSize(uint32_t m) { return m > 0 ? Padded(m) : 0; }

struct Shape {
    uint32_t characters = 0;
    bool star = false;
    bool any = false;
};

Shape ShapeOf(const std::vector<PatternNode*>& children) {
    Shape s;
    for (const PatternNode* c : children) {
        if (c->symbol == STAR) {
            s.star = true;
        } else if (c->symbol == ANY) {
            s.any = true;
        } else {
            ++s.characters;
        }
    }
    return s;
}

// The padded characters, then 4 bytes for each child offset and for the id. A terminal node with 3
// characters and a star child takes 8 + 4 * 5 = 28 bytes.
uint64_t NodeSize(const NodeBody& body, const Shape& s) {
    return Padded(s.characters) + 4 * (uint64_t{s.characters} + s.star + s.any + (body.terminal ? 1 : 0));
}

constexpr uint64_t kLargestImage = 0x7FFFFFFF;

// The children of one body at a time, without an allocation per node.
class ChildWalk {
public:
    // The result is overwritten by the next call on the same walk, so a nested use needs a second
    // one.
    const std::vector<PatternNode*>& Of(const NodeBody& body) {
        ChildrenInto(body, children_, stack_);
        return children_;
    }

private:
    std::vector<PatternNode*> children_;
    std::vector<PatternNode*> stack_;
};

}  // namespace

TrieMeasure MeasureCompactTrie(NodeBody& root, uint32_t chain_limit) {
    TrieMeasure measure;
    std::deque<NodeBody*> queue;
    ChildWalk walk;
    // Separate from the other walk, whose vector is being iterated while the end body's children
    // are examined.
    ChildWalk shapes;
    root.block_offset = 0;
    measure.bytes = NodeSize(root, ShapeOf(walk.Of(root)));
    measure.nodes = 1;
    queue.push_back(&root);
    while (!queue.empty()) {
        NodeBody* body = queue.front();
        queue.pop_front();
        for (PatternNode* child : walk.Of(*body)) {
            const Chain chain = FollowChain(child->body, chain_limit);
            auto* end = const_cast<NodeBody*>(chain.end);
            // Where the block starts, which is the chain node when there is one and not the end
            // body's own node.
            end->block_offset = static_cast<uint32_t>(measure.bytes);
            measure.bytes += ChainSize(chain.length) + NodeSize(*end, ShapeOf(shapes.Of(*end)));
            ++measure.nodes;
            // Distances are stored as signed 32-bit values, so the image may not outgrow them.
            if (measure.bytes > kLargestImage) throw OutOfRangeError();
            queue.push_back(end);
        }
    }
    return measure;
}

void WriteCompactTrie(const NodeBody& root, uint8_t* buffer, uint32_t chain_limit) {
    struct Queued {
        const NodeBody* body;
        uint32_t at;  // where its node starts
    };
    std::deque<Queued> queue{{&root, 0}};
    ChildWalk walk;
    while (!queue.empty()) {
        const Queued q = queue.front();
        queue.pop_front();
        const auto& children = walk.Of(*q.body);
        const Shape shape = ShapeOf(children);
        if (shape.characters > 255) throw OutOfRangeError();
        uint8_t* node = buffer + q.at;
        node[0] = static_cast<uint8_t>((shape.star ? kNodeStarChild : 0) | (shape.any ? kNodeAnyChild : 0) |
                                       (q.body->terminal ? kNodeTerminal : 0));
        node[1] = static_cast<uint8_t>(shape.characters);
        uint8_t* slot = node + Padded(shape.characters);
        if (q.body->terminal) {
            std::memcpy(slot, &q.body->id, 4);
            slot += 4;
        }
        uint32_t k = 0;
        for (const PatternNode* child : children) {
            const Chain chain = FollowChain(child->body, chain_limit);
            if (chain.length > 255) throw OutOfRangeError();
            const uint32_t block = chain.end->block_offset;
            // Blocks are laid out in level order, so a child's block lies after its parent and the
            // distance is positive.
            const int32_t distance = static_cast<int32_t>(block - q.at);
            if (IsCharacter(child->symbol)) {
                node[2 + k] = static_cast<uint8_t>(child->symbol);
                std::memcpy(slot + 4 * k, &distance, 4);
                ++k;
            } else {
                // The star offset follows those of the characters, and the any offset comes after
                // the star's if there is one. With 3 characters and both, star is at index 3 and
                // any at 4.
                const uint32_t extra = child->symbol == STAR ? 0 : (shape.star ? 1 : 0);
                std::memcpy(slot + 4 * (shape.characters + extra), &distance, 4);
            }
            // The parent points at the block, but the end body's own offsets count from its node:
            // after a chain of 3 characters that node starts 8 bytes later.
            uint32_t at = block;
            if (chain.length > 0) {
                uint8_t* chain_node = buffer + block;
                chain_node[0] = kChainNode;
                chain_node[1] = static_cast<uint8_t>(chain.length);
                const NodeBody* body = &child->body;
                for (uint32_t i = 0; i < chain.length; ++i) {
                    const auto* only = static_cast<const PatternNode*>(body->children);
                    chain_node[2 + i] = static_cast<uint8_t>(only->symbol);
                    body = &only->body;
                }
                at += static_cast<uint32_t>(ChainSize(chain.length));
            }
            queue.push_back({chain.end, at});
        }
    }
}

std::unique_ptr<CompactMaskTrie> CompileTrie(NodeBody& root) {
    if (root.kind == 0) return nullptr;
    const TrieMeasure measure = MeasureCompactTrie(root, kChainLimit);
    auto trie = std::make_unique<CompactMaskTrie>();
    // Every part is a multiple of 4 bytes, so the division is exact. The zero fill supplies the
    // padding, which the writer never touches.
    trie->words.assign(measure.bytes / 4, 0);
    trie->node_count = measure.nodes;
    WriteCompactTrie(root, reinterpret_cast<uint8_t*>(trie->words.data()), kChainLimit);
    return trie;
}

}  // namespace um::db::mask
