#pragma once

// The plain search trees that trie nodes keep their children in (left smaller, right larger).

#include <vector>

namespace um::intl {

// Appends the nodes of the tree under root in ascending order, without recursion: a node's
// siblings arrive in sorted order and can form one long chain.
template <typename Node>
void AppendInOrder(Node* root, std::vector<Node*>& out) {
    std::vector<Node*> stack;
    Node* node = root;
    while (node || !stack.empty()) {
        while (node) {
            stack.push_back(node);
            node = node->left;
        }
        node = stack.back();
        stack.pop_back();
        out.push_back(node);
        node = node->right;
    }
}

}  // namespace um::intl
