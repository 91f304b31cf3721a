#pragma once

// The child sets of both tries: a plain search tree of the children (left smaller, right larger),
// given by `kind` as no child, one child, two children, or three and more under a header that also
// keeps the smallest and largest child. Keys of a base arrive mostly sorted, so a new child beyond
// the smallest or largest one is attached there without a search.

#include <cstdint>
#include <vector>

#include "um/block_pool.h"

namespace um::intl {

template <typename Header, typename Item>
Item* TreeRoot(void* children, uint8_t kind) {
    return kind == 3 ? static_cast<Header*>(children)->root : static_cast<Item*>(children);
}

// Appends the items of the tree under root in ascending order, without recursion (sorted
// insertions make one long chain); `stack` is scratch that callers walking many trees reuse.
template <typename Item>
void AppendInOrder(Item* root, std::vector<Item*>& out, std::vector<Item*>& stack) {
    stack.clear();
    Item* item = root;
    while (item || !stack.empty()) {
        while (item) {
            stack.push_back(item);
            item = item->left;
        }
        item = stack.back();
        stack.pop_back();
        out.push_back(item);
        item = item->right;
    }
}

template <typename Item>
void AppendInOrder(Item* root, std::vector<Item*>& out) {
    std::vector<Item*> stack;
    AppendInOrder(root, out, stack);
}

// The child with `key`, or a new one from make(key) linked into the set.
template <typename Header, typename Item, typename Key, typename KeyOf, typename Make>
Item* FindOrAttach(void*& children, uint8_t& kind, Key key, KeyOf key_of, Make make, BlockPool<Header>& headers) {
    auto* header = kind == 3 ? static_cast<Header*>(children) : nullptr;
    Item* parent = nullptr;
    bool left = false;
    if (header && key < key_of(header->smallest)) {
        parent = header->smallest;
        left = true;
    } else if (header && key > key_of(header->largest)) {
        parent = header->largest;
    } else {
        for (Item* item = TreeRoot<Header, Item>(children, kind); item;) {
            if (key_of(item) == key) return item;
            parent = item;
            left = key < key_of(item);
            item = left ? item->left : item->right;
        }
    }
    Item* item = make(key);
    item->parent = parent;
    if (!parent) {
        children = item;
    } else if (left) {
        parent->left = item;
    } else {
        parent->right = item;
    }
    if (kind < 2) {
        ++kind;
        return item;
    }
    if (kind == 2) {
        // The header first describes the two children there were.
        auto* root = static_cast<Item*>(children);
        header = headers.Allocate();
        header->count = 2;
        header->root = root;
        header->smallest = root->left && root->left != item ? root->left : root;
        header->largest = root->right && root->right != item ? root->right : root;
        children = header;
        kind = 3;
    }
    ++header->count;
    if (key < key_of(header->smallest)) header->smallest = item;
    if (key > key_of(header->largest)) header->largest = item;
    return item;
}

}  // namespace um::intl
