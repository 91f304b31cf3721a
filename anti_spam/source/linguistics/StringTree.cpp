/*
 * Stores strings in a byte trie whose nodes carry ids into a table of string copies. Prefix and
 * suffix trees share the same code and differ only in whether a text's bytes are taken from the
 * front or the back. Init, normally reached through Create, has to succeed first, since it makes
 * the pool that nodes, table and copies come from. Reset and DestroyPool can then drop everything
 * at once without visiting nodes. Id 0 marks a node where no string ends and is also the answer of
 * a failed lookup.
 */
#include "StringTree.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"

namespace {

constexpr size_t kFirstBlock = 4096;
// Add also answers this for a null text, a missing table and a used-up id range, so callers see
// one failure code.
constexpr int kNoMemory = 12;
// Ids are signed 16-bit; a longer list is refused rather than numbered with wrapped ids.
constexpr int64_t kMaxId = INT16_MAX;

// The first child whose key is not less than the character, keys taken as signed bytes.
int64_t LowerBound(const wobl::array<StringTreeNode*>& children, uint8_t c) {
    // Bytes from 0x80 up turn negative and sort before ASCII: 0xE0 is -32 and comes ahead of 'a'
    // at 97. Insertion and lookup both rely on this order, so it can't change for one alone. The
    // result equals the size when every key is smaller.
    const int8_t key = static_cast<int8_t>(c);
    int64_t i = 0;
    const int64_t n = children.size();
    StringTreeNode* const* items = children.data();
    while (i < n && static_cast<int8_t>(items[i]->key) < key) {
        ++i;
    }
    return i;
}

StringTreeNode* Child(const StringTreeNode* node, uint8_t c) {
    // LowerBound gives an insertion place, not a match, so the end and the key are both checked
    // before the child is taken.
    const int64_t i = LowerBound(node->children, c);
    if (i < node->children.size() && node->children.data()[i]->key == c) {
        return node->children.data()[i];
    }
    return nullptr;
}

}  // namespace

StringTree* StringTree::Create(const VEXAllocator* allocator) {
    auto* tree = vex::New<StringTree>(allocator);
    if (tree == nullptr) {
        return nullptr;
    }
    try {
        tree->Init(allocator);
    } catch (const VEXErrorException&) {
        // Init leaves no pool behind when it throws, so only the object itself has to be given
        // back.
        vex::Delete(allocator, tree);
        return nullptr;
    }
    return tree;
}

void StringTree::Destroy(StringTree* tree) {
    if (tree == nullptr) {
        return;
    }
    // Read out first, because the pointer sits inside the object about to be freed.
    const VEXAllocator* outer = tree->outer_allocator_;
    tree->DestroyPool();
    vex::Delete(outer, tree);
}

void StringTree::Init(const VEXAllocator* allocator) {
    root_ = nullptr;
    max_length_ = 0;
    outer_allocator_ = allocator;
    pool_ = mpool_create(allocator, kFirstBlock, "StringTree::mpool");
    if (pool_ == nullptr) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    node_allocator_ = mpool_make_allocator(pool_, &pool_allocator_);
    if (!NewTable()) {
        mpool_destroy(pool_);
        pool_ = nullptr;
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

void StringTree::DestroyPool() {
    // Every node, array and copy lives in the pool; their heap blocks are pool chunks too.
    mpool_destroy(pool_);
    pool_ = nullptr;
    strings_ = nullptr;
    root_ = nullptr;
}

// Strings handed out by GetString die with the pool's contents. The root stays null until the next
// Add makes one, and lookups treat a null root as an empty tree.
void StringTree::Reset() {
    mpool_clear(pool_, kFirstBlock, nullptr);
    strings_ = nullptr;
    root_ = nullptr;
    max_length_ = 0;
    if (!NewTable()) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

bool StringTree::NewTable() {
    strings_ = vex::New<wobl::array<char*>>(node_allocator_, node_allocator_);
    return strings_ != nullptr;
}

StringTreeNode* StringTree::NewNode(uint8_t key) {
    return vex::New<StringTreeNode>(node_allocator_, key, node_allocator_);
}

// Follows first children only, so it fits just the unbranched chain that Add builds. On a node
// with several children it would leave the siblings behind.
void StringTree::FreeBranch(StringTreeNode* node) {
    while (node != nullptr) {
        StringTreeNode* next = node->children.size() > 0 ? node->children.data()[0] : nullptr;
        vex::Delete(node_allocator_, node);
        node = next;
    }
}

int StringTree::AddSuffix(const char* text) { return Add(text, kBackward); }
int StringTree::AddPrefix(const char* text) { return Add(text, kForward); }

int StringTree::Add(const char* text, Direction direction) {
    if (text == nullptr || strings_ == nullptr) {
        return kNoMemory;
    }
    const size_t n = std::strlen(text);
    if (n > max_length_) {
        max_length_ = n;
    }
    if (root_ == nullptr) {
        root_ = NewNode(0);
        if (root_ == nullptr) {
            return kNoMemory;
        }
    }
    // An exact match means the string already has an id, so it keeps that one and no second copy
    // is made.
    if (Walk(text, n, direction, false) != 0) {
        return 0;
    }
    // Slot 0 of the table is a null placeholder, so the first string gets id 1 and afterwards the
    // table size is the next id: with two strings stored the size is 3, and so is the new id.
    const int64_t id = strings_->size() == 0 ? 1 : strings_->size();
    if (id > kMaxId) {
        return kNoMemory;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    StringTreeNode* node = root_;
    size_t i = 0;
    // Follows the part already in the trie. For "inner" added forward after "in", it stops at i =
    // 2 and leaves 'n', 'e', 'r' to be built.
    for (; i < n; ++i) {
        const uint8_t c = bytes[direction == kForward ? i : n - 1 - i];
        StringTreeNode* child = Child(node, c);
        if (child == nullptr) {
            break;
        }
        node = child;
    }
    if (i < n) {
        // Build the missing tail first, then hang it in at its sorted place.
        StringTreeNode* branch = nullptr;
        StringTreeNode* last = nullptr;
        for (size_t j = i; j < n; ++j) {
            StringTreeNode* fresh = NewNode(bytes[direction == kForward ? j : n - 1 - j]);
            // A fresh node that could not be linked is not reachable from the branch, so it is
            // freed on its own before the chain.
            if (fresh == nullptr || (last != nullptr && last->children.InsertAt(0, fresh) != 0)) {
                if (fresh != nullptr) {
                    vex::Delete(node_allocator_, fresh);
                }
                FreeBranch(branch);
                return kNoMemory;
            }
            if (branch == nullptr) {
                branch = fresh;
            }
            last = fresh;
        }
        // The existing trie is first changed here, so a failure while building the tail leaves its
        // nodes as they were.
        if (node->children.InsertAt(LowerBound(node->children, branch->key), branch) != 0) {
            FreeBranch(branch);
            return kNoMemory;
        }
        node = last;
    }
    // When the whole text was already a path, as with "in" after "inner", no node is built and the
    // existing one just gains an id.
    node->id = static_cast<int16_t>(id);
    if (strings_->size() == 0) {
        char* placeholder = nullptr;
        if (strings_->Append(&placeholder, 1) != 0) {
            return kNoMemory;
        }
    }
    char* copy = mpool_memdup(pool_, text, n + 1);
    if (copy == nullptr) {
        return kNoMemory;
    }
    if (strings_->Append(&copy, 1) != 0) {
        mpool_free(pool_, copy);
        return kNoMemory;
    }
    return 0;
}

// Exact mode wants every byte matched and returns the last node's id, which is 0 if the text is
// only the beginning of longer strings. Longest mode returns the deepest id passed: backward over
// "walking" with "g" and "ing" stored, it notes "g", then "ing", and stops at 'k' with the id of
// "ing".
int StringTree::Walk(const char* text, size_t length, Direction direction, bool longest) const {
    if (root_ == nullptr || text == nullptr) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    const StringTreeNode* node = root_;
    // The root has an id only if the empty string was added; longest mode then falls back to it
    // when nothing longer matches.
    int best = root_->id;
    for (size_t i = 0; i < length; ++i) {
        const StringTreeNode* child = Child(node, bytes[direction == kForward ? i : length - 1 - i]);
        if (child == nullptr) {
            return longest ? best : 0;
        }
        node = child;
        if (node->id != 0) {
            best = node->id;
        }
    }
    return longest ? best : node->id;
}

int StringTree::FindLongestSuffix(const char* text) const {
    return text == nullptr ? 0 : Walk(text, std::strlen(text), kBackward, true);
}

int StringTree::FindLongestPrefix(const char* text) const {
    return text == nullptr ? 0 : Walk(text, std::strlen(text), kForward, true);
}

// An exact match of the first n bytes, cut at an earlier NUL, not a search for a stored prefix.
// With n = 0 the answer is 0 even if the empty string is stored.
int StringTree::FindPrefix(const char* text, size_t n) const {
    if (text == nullptr || n == 0) {
        return 0;
    }
    const size_t length = n == SIZE_MAX ? std::strlen(text) : strnlen(text, n);
    return Walk(text, length, kForward, false);
}

const char* StringTree::GetString(int id) const {
    if (strings_ == nullptr || id <= 0 || id >= strings_->size()) {
        return nullptr;
    }
    return strings_->data()[id];
}

// Counts the tree object, its nodes and their child arrays; the string table and the copies are
// not included.
size_t StringTree::GetMemorySize() const {
    size_t total = sizeof(StringTree);
    if (root_ == nullptr) {
        return total;
    }
    // Depth-first without recursion: a path may be as long as the longest string.
    wobl::array<const StringTreeNode*> stack(outer_allocator_);
    const StringTreeNode* first = root_;
    if (stack.Append(&first, 1) != 0) {
        return total;
    }
    while (stack.size() > 0) {
        const StringTreeNode* node = stack.data()[stack.size() - 1];
        stack.Resize(stack.size() - 1);
        total += sizeof(StringTreeNode);
        // Inline child slots are already part of the node's size, so only arrays that moved out of
        // it add bytes.
        if (!node->children.is_inline()) {
            total += static_cast<size_t>(node->children.capacity()) * sizeof(StringTreeNode*);
        }
        for (int64_t i = 0; i < node->children.size(); ++i) {
            const StringTreeNode* child = node->children.data()[i];
            if (stack.Append(&child, 1) != 0) {
                break;
            }
        }
    }
    // Rounds up to a multiple of 16: 100 becomes 112, and 112 stays.
    return (total + 15) & ~size_t{15};
}

void StringTree::Dump() const {
    const int64_t count = strings_ == nullptr ? 0 : strings_->size();
    std::printf("StringTree.size = %lu\n", static_cast<unsigned long>(count));
    for (int64_t i = 0; i < count; ++i) {
        if (strings_->data()[i] != nullptr) {
            std::printf("[%lu]=(%s)\n", static_cast<unsigned long>(i), strings_->data()[i]);
        }
    }
    if (root_ == nullptr) {
        return;
    }
    struct Item {
        const StringTreeNode* node;
        int depth;
    };
    wobl::array<Item> stack(outer_allocator_);
    Item first{root_, 1};
    if (stack.Append(&first, 1) != 0) {
        return;
    }
    while (stack.size() > 0) {
        const Item item = stack.data()[stack.size() - 1];
        stack.Resize(stack.size() - 1);
        for (int t = 0; t < item.depth; ++t) {
            std::putchar('\t');
        }
        std::printf("key=(%c, %02x), idx=%d\n", item.node->key, item.node->key, item.node->id);
        // Pushed last to first, so that the stack hands the children back in their stored order.
        for (int64_t i = item.node->children.size() - 1; i >= 0; --i) {
            Item child{item.node->children.data()[i], item.depth + 1};
            if (stack.Append(&child, 1) != 0) {
                return;
            }
        }
    }
}
