/*
 * Collects byte strings in a tree, links it into an Aho-Corasick automaton and writes that out as
 * one relocatable block of bytes. The order of calls is Insert for the strings, then
 * BuildFailureLinks, then Flatten or Search. Linking also marks nodes in the value field that
 * Insert uses to detect duplicates, so strings have to be in before it. Nodes belong to the
 * allocator, and the tree holds plain pointers to them.
 */
#include "internal/url/aho_corasick.h"

#include <algorithm>
#include <deque>

#include "internal/url/url_exception.h"

namespace utils {

// Both counters start at 0, so the first call already opens a block. Sizes run 10, 20, 40 up to
// 10240 and then stay at 12000. Blocks are not resized, so node pointers remain valid as more are
// added.
ap::url::AhoCorasick::Node* BasicAllocator::AllocNode() {
    if (used_ == capacity_) {
        capacity_ = blocks_.empty() ? 10 : std::min<size_t>(capacity_ * 2, 12000);
        blocks_.push_back(std::make_unique<ap::url::AhoCorasick::Node[]>(capacity_));
        used_ = 0;
    }
    return &blocks_.back()[used_++];
}

}  // namespace utils

namespace ap::url {

namespace {

using Node = AhoCorasick::Node;

Node* FindChild(const Node& node, uint8_t c) {
    const auto it = std::lower_bound(node.children.begin(), node.children.end(), c,
                                     [](const auto& child, uint8_t key) { return child.first < key; });
    return it != node.children.end() && it->first == c ? it->second : nullptr;
}

void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// Set in the body because root_ is declared before allocator_ and would be initialised before the
// allocator exists.
AhoCorasick::AhoCorasick() : allocator_(std::make_unique<utils::BasicAllocator>()) { root_ = allocator_->AllocNode(); }

AhoCorasick::~AhoCorasick() = default;

// The value should be positive: 0 marks a node without a string, -1 is the linker's mark, and
// Search reports value - 1.
int AhoCorasick::Insert(std::string_view bytes, int32_t value) {
    if (bytes.empty()) return -1;
    Node* node = root_;
    for (const char ch : bytes) {
        const auto c = static_cast<uint8_t>(ch);
        auto it = std::lower_bound(node->children.begin(), node->children.end(), c,
                                   [](const auto& child, uint8_t key) { return child.first < key; });
        // Inserting at the lower bound keeps the children sorted for FindChild. The iterator is
        // taken anew because the insertion may move the vector's storage.
        if (it == node->children.end() || it->first != c) it = node->children.insert(it, {c, allocator_->AllocNode()});
        node = it->second;
    }
    if (node->value != 0) return 1;
    node->value = value;
    return 0;
}

// Works level by level, because a failure link leads to a shallower node whose own link and value
// must already be final.
void AhoCorasick::BuildFailureLinks() {
    root_->failure = nullptr;
    std::vector<Node*> level{root_};
    std::vector<Node*> next;
    while (!level.empty()) {
        next.clear();
        for (Node* node : level) {
            for (const auto& [c, x] : node->children) {
                next.push_back(x);
                if (node == root_) {
                    x->failure = root_;
                    continue;
                }
                // Follows the parent's failure chain to the first node that also continues with c.
                // With "she" and "he", the node "she" starts from "sh", whose failure is "h", and
                // so links to "he".
                Node* f = node->failure;
                for (; f; f = f->failure) {
                    if (Node* y = FindChild(*f, c)) {
                        x->failure = y;
                        // Marks a node that ends no string itself but has an output further down.
                        // With "he" and "shex", "she" gets -1; since -1 is non-zero too, the mark
                        // carries on to deeper nodes.
                        if (y->value != 0 && x->value == 0) x->value = -1;
                        break;
                    }
                }
                if (!f) x->failure = root_;
            }
        }
        level.swap(next);
    }
}

AhoCorasick::Sizes AhoCorasick::FlatSize() const {
    Sizes sizes;
    std::vector<const Node*> stack{root_};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        ++sizes.nodes;
        sizes.links += node->children.size();
        sizes.bytes += 12 + 4 * node->children.size();
        for (const auto& child : node->children) stack.push_back(child.second);
    }
    return sizes;
}

FlatImage AhoCorasick::Flatten() {
    // Places in depth-first pre-order, children ascending; no recursion, since a pattern line may
    // be as long as its entry.
    std::vector<Node*> order;
    std::vector<Node*> stack{root_};
    size_t size = 0;
    while (!stack.empty()) {
        Node* node = stack.back();
        stack.pop_back();
        // The record keeps the child count in one byte.
        if (node->children.size() > 255) throw Exception(kTooManyChildren);
        node->flatPosition = static_cast<uint32_t>(size);
        size += 12 + 4 * node->children.size();
        if (size > kMaxFlatImage) throw Exception(kImageTooLarge);
        order.push_back(node);
        // Pushed in reverse so that the smallest character is popped, and thus placed, first.
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(it->second);
    }
    FlatImage image((size + 3) & ~size_t{3}, 0);
    // A second pass, since links may point to nodes placed later and need all positions known. The
    // zero fill supplies the three bytes that close a record.
    for (const Node* node : order) {
        uint8_t* p = image.data() + node->flatPosition;
        PutLE32(p, static_cast<uint32_t>(node->value));
        // The unsigned difference wraps and reads back as a negative offset: a node at 32 failing
        // to the root stores -32. Zero is left to mean no link, as for the root.
        PutLE32(p + 4, node->failure ? node->failure->flatPosition - node->flatPosition : 0);
        p[8] = static_cast<uint8_t>(node->children.size());
        uint8_t* e = p + 9;
        for (const auto& [c, child] : node->children) {
            PutLE32(e, child->flatPosition - node->flatPosition);
            // Must follow PutLE32, which writes four bytes; the character replaces the top one.
            e[3] = c;
            e += 4;
        }
    }
    return image;
}

void AhoCorasick::Search(std::string_view text, std::vector<int32_t>& out) const {
    const Node* state = root_;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        for (;;) {
            if (const Node* child = FindChild(*state, c)) {
                state = child;
                break;
            }
            if (!state->failure) break;
            state = state->failure;
        }
        // A value of 0 ends the walk, because linking guarantees that no output lies beyond it.
        // For "he" = 1 and "she" = 2, the text "she" appends 2, 1 and then 2, 0, the position
        // being that of the last byte.
        for (const Node* o = state; o && o->value != 0; o = o->failure) {
            if (o->value == -1) continue;
            out.push_back(static_cast<int32_t>(i));
            out.push_back(o->value - 1);
        }
    }
}

}  // namespace ap::url
