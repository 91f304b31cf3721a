/*
 * Stores symbol sequences as paths of a trie and gives their end nodes ids. Both inserts walk down
 * from the root, create the nodes that are lacking and mark the last one terminal, so a repeated
 * key ends at the same node and gets its first id back. The readers go through each sibling tree
 * in symbol order. The nodes belong to the pools, which must outlive the trie.
 */
#include "um/pattern_trie.h"

#include <algorithm>
#include <cassert>

#include "um/search_tree.h"

namespace um::db::mask {

namespace {

PatternNode* TreeRoot(const NodeBody& body) {
    return intl::TreeRoot<ChildSetHeader, PatternNode>(body.children, body.kind);
}

}  // namespace

size_t ChildCount(const NodeBody& body) {
    // Kinds 0 to 2 are the count itself; from the third child on the kind stays 3 and the header
    // counts.
    if (body.kind == 3) return static_cast<ChildSetHeader*>(body.children)->count;
    return body.kind;
}

void ChildrenInto(const NodeBody& body, std::vector<PatternNode*>& out, std::vector<PatternNode*>& stack) {
    out.clear();
    intl::AppendInOrder(TreeRoot(body), out, stack);
}

std::vector<PatternNode*> Children(const NodeBody& body) {
    std::vector<PatternNode*> out;
    out.reserve(ChildCount(body));
    intl::AppendInOrder(TreeRoot(body), out);
    return out;
}

PatternNode* PatternTrie::Child(NodeBody& body, int32_t symbol) {
    auto make = [this](int32_t key) {
        // The pool hands out zeroed nodes, so only the symbol is set here; FindOrAttach links the
        // node.
        PatternNode* node = pools_->nodes.Allocate();
        node->symbol = key;
        return node;
    };
    return intl::FindOrAttach<ChildSetHeader, PatternNode>(
        body.children, body.kind, symbol, [](const PatternNode* n) { return n->symbol; }, make, pools_->headers);
}

NodeBody* PatternTrie::Walk(const int32_t* first, const int32_t* last) {
    NodeBody* body = &root_;
    for (; first != last; ++first) body = &Child(*body, *first)->body;
    return body;
}

uint32_t PatternTrie::InsertCounted(const int32_t* first, const int32_t* last, uint32_t& counter) {
    if (first == last) return 0xFFFFFFFFu;
    if (last - first == 1 && *first == STAR) return 0xFFFFFFFEu;
    NodeBody* end = Walk(first, last);
    // With the counter at 5 a new key gets 5 and leaves 6; the same key again returns 5 and still
    // leaves 6.
    if (!end->terminal) {
        end->terminal = 1;
        end->id = counter++;
    }
    return end->id;
}

uint32_t PatternTrie::InsertWithId(const int32_t* first, const int32_t* last, uint32_t id) {
    assert(first != last);
    NodeBody* end = Walk(first, last);
    if (!end->terminal) {
        end->terminal = 1;
        end->id = id;
    }
    return end->id;
}

std::vector<std::pair<Symbols, uint32_t>> PatternTrie::Keys() const {
    std::vector<std::pair<Symbols, uint32_t>> keys;
    std::vector<std::pair<const NodeBody*, Symbols>> stack{{&root_, {}}};
    while (!stack.empty()) {
        auto [body, key] = std::move(stack.back());
        stack.pop_back();
        if (body->terminal) keys.emplace_back(key, body->id);
        const auto children = Children(*body);
        // Pushed largest first, so the smallest symbol is popped next and keys come out in symbol
        // order. The stable sort keeps that order among keys that InsertWithId gave the same id.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            Symbols next = key;
            next.push_back((*it)->symbol);
            stack.emplace_back(&(*it)->body, std::move(next));
        }
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return keys;
}

}  // namespace um::db::mask
