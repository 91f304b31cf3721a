/*
 * Keeps IPv4 prefixes in a binary tree that skips bits on which all entries below a node agree.
 * Nodes live in the list block and name each other by offset, with 0 for none, so the tree
 * survives moving or copying the block. Add descends by key bits, finds where the new key departs
 * and links in an entry, with a branch node if needed. Lookup descends the same way and then
 * verifies the entries it passed. The root offset is kept in root_ and travels in the first four
 * data bytes.
 */
#include "VEXIPListImpl.h"

#include <cstdio>
#include <cstring>

#include "DIdavo/VEXError.h"

namespace {

// Bit 0 is the top bit of the first octet. For 10, binary 00001010, bit 4 is 10 >> 3 & 1 = 1. The
// index must stay below 32.
int KeyBit(const uint8_t key[4], uint32_t i) { return key[i / 8] >> (7 - i % 8) & 1; }

// Leading bits in which a and b agree, counting at most limit (limit <= 32).
uint32_t CommonBits(const uint8_t a[4], const uint8_t b[4], uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && KeyBit(a, n) == KeyBit(b, n)) ++n;
    return n;
}

constexpr uint32_t kMaxPath = 33;  // bit lengths 0 to 32, strictly growing along a path

}  // namespace

int ParseIPv4Entry(const char* text, uint8_t key[4], uint32_t* prefix) {
    int length = 32;
    if (const char* slash = strchr(text, '/')) {
        if (sscanf(slash + 1, "%d", &length) != 1) return VEX_ERROR_INVALID_ARGUMENT;
    }
    int octet[4];
    char next = 0;
    int n = sscanf(text, "%d.%d.%d.%d%c", &octet[0], &octet[1], &octet[2], &octet[3], &next);
    if (n < 4) return VEX_ERROR_INVALID_ARGUMENT;
    if (n == 5 && next != '/') return VEX_ERROR_INVALID_ARGUMENT;
    for (int i = 0; i < 4; ++i) {
        if (static_cast<unsigned>(octet[i]) > 255) return VEX_ERROR_INVALID_ARGUMENT;
        key[i] = static_cast<uint8_t>(octet[i]);
    }
    if (length < 1 || length > 32) return VEX_ERROR_INVALID_ARGUMENT;
    *prefix = static_cast<uint32_t>(length);
    return VEX_OK;
}

// Copies a node out of the block, so callers may hold it while the block grows; changes count only
// after WriteNode.
bool VEXIPListImpl::ReadNode(uint32_t offset, Node* node) const {
    if (offset == 0 || !Within(offset, kNodeSize)) return false;
    const uint8_t* p = Data() + offset;
    node->bits = p[0];
    memcpy(node->key, p + 1, 4);
    node->prefix = p[5];
    memcpy(&node->child[0], p + 6, 4);
    memcpy(&node->child[1], p + 10, 4);
    memcpy(&node->parent, p + 14, 4);
    node->entry = p[18];
    // A key has 32 bits: a longer node is damage, and would send the bit tests past the key.
    return node->bits <= 32;
}

void VEXIPListImpl::WriteNode(uint32_t offset, const Node& node) {
    uint8_t* p = Data() + offset;
    p[0] = node.bits;
    memcpy(p + 1, node.key, 4);
    p[5] = node.prefix;
    memcpy(p + 6, &node.child[0], 4);
    memcpy(p + 10, &node.child[1], 4);
    memcpy(p + 14, &node.parent, 4);
    p[18] = node.entry;
}

int VEXIPListImpl::AppendNode(const Node& node, uint32_t* offset) {
    int rc = Append(nullptr, kNodeSize, offset);
    if (rc != VEX_OK) return rc;
    if (!Within(*offset, kNodeSize)) return VEX_ERROR_NO_MEMORY;
    WriteNode(*offset, node);
    return VEX_OK;
}

// Makes the parent point at a replacement node, or moves root_ when there is no parent. The
// replaced node's own parent link is left to the caller.
int VEXIPListImpl::Relink(uint32_t parent, uint32_t old, uint32_t replacement) {
    if (parent == 0) {
        root_ = replacement;
        return VEX_OK;
    }
    Node p;
    if (!ReadNode(parent, &p)) return VEX_ERROR_INTERNAL;
    if (p.child[0] == old) {
        p.child[0] = replacement;
    } else if (p.child[1] == old) {
        p.child[1] = replacement;
    } else {
        return VEX_ERROR_INTERNAL;
    }
    WriteNode(parent, p);
    return VEX_OK;
}

int VEXIPListImpl::Add(const char* text) {
    if (IsReadOnly()) return VEX_ERROR_WRITE;
    if (text == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    uint8_t key[4];
    uint32_t P;
    int rc = ParseIPv4Entry(text, key, &P);
    if (rc != VEX_OK) return rc;

    Node entry{};
    entry.bits = entry.prefix = static_cast<uint8_t>(P);
    memcpy(entry.key, key, 4);
    entry.entry = 1;

    if (root_ == 0) {
        if (HasBlock()) return VEX_ERROR_INTERNAL;
        // Reserves the four bytes for the root offset ahead of the first node.
        rc = Append(nullptr, 4, nullptr);
        if (rc == VEX_OK) rc = AppendNode(entry, &root_);
        return rc;
    }

    uint32_t at = root_;
    Node n;
    if (!ReadNode(at, &n)) return VEX_ERROR_INTERNAL;
    for (uint32_t depth = 0;; ++depth) {
        if (n.bits >= P && n.entry) break;
        uint32_t child = n.child[n.bits >= 32 ? 0 : KeyBit(key, n.bits)];
        if (child == 0) break;
        Node c;
        if (depth >= kMaxPath || !ReadNode(child, &c) || c.bits <= n.bits) return VEX_ERROR_INTERNAL;
        at = child;
        n = c;
    }
    // The descent tested only the branching bits, so the bits it skipped are compared now. The
    // climb that follows stops at the highest node whose parent branches before the first
    // difference; the new entry belongs at that spot.
    uint32_t c = CommonBits(key, n.key, n.bits < P ? n.bits : P);
    while (n.parent != 0) {
        Node parent;
        if (!ReadNode(n.parent, &parent)) return VEX_ERROR_INTERNAL;
        if (parent.bits < c) break;
        at = n.parent;
        n = parent;
    }

    if (c == P && n.bits == P) {
        // The same prefix again changes nothing. A branch node of this length becomes an entry in
        // place and keeps its children.
        if (n.entry) return VEX_OK;
        n.entry = 1;
        memcpy(n.key, key, 4);
        n.bits = n.prefix = static_cast<uint8_t>(P);
        WriteNode(at, n);
        return VEX_OK;
    }

    uint32_t e;
    rc = AppendNode(entry, &e);
    if (rc != VEX_OK) return rc;

    if (c == n.bits) {
        int side = KeyBit(key, c);
        n.child[side] = e;
        entry.parent = at;
        WriteNode(at, n);
        WriteNode(e, entry);
        return VEX_OK;
    }
    if (c == P) {
        entry.child[KeyBit(n.key, P)] = at;
        entry.parent = n.parent;
        WriteNode(e, entry);
        rc = Relink(n.parent, at, e);
        if (rc != VEX_OK) return rc;
        n.parent = e;
        WriteNode(at, n);
        return VEX_OK;
    }

    Node branch{};
    branch.bits = static_cast<uint8_t>(c);
    memcpy(branch.key, key, 4);
    branch.child[KeyBit(key, c)] = e;
    branch.child[1 - KeyBit(key, c)] = at;
    branch.parent = n.parent;
    uint32_t g;
    rc = AppendNode(branch, &g);
    if (rc != VEX_OK) return rc;
    entry.parent = g;
    WriteNode(e, entry);
    rc = Relink(n.parent, at, g);
    if (rc != VEX_OK) return rc;
    n.parent = g;
    WriteNode(at, n);
    return VEX_OK;
}

int VEXIPListImpl::Lookup(const uint8_t key[4], uint32_t prefix, bool* found) {
    *found = false;
    if (!HasBlock() || TotalSize() == 0 || root_ == 0) return VEX_OK;
    uint8_t keys[kMaxPath][4];
    uint32_t bits[kMaxPath];
    uint32_t remembered = 0;
    Node n;
    if (!ReadNode(root_, &n)) return VEX_ERROR_INTERNAL;
    for (;;) {
        // Bit lengths grow strictly from 0 to at most 32, so no path holds more than kMaxPath.
        if (n.entry) {
            memcpy(keys[remembered], n.key, 4);
            bits[remembered++] = n.bits;
        }
        if (n.bits >= prefix) break;
        uint32_t child = n.child[KeyBit(key, n.bits)];
        if (child == 0) break;
        Node c;
        // A child that does not grow would let a damaged block loop.
        if (!ReadNode(child, &c) || c.bits <= n.bits) return VEX_ERROR_INTERNAL;
        n = c;
    }
    while (remembered > 0) {
        --remembered;
        if (CommonBits(keys[remembered], key, bits[remembered]) == bits[remembered]) {
            *found = true;
            break;
        }
    }
    return VEX_OK;
}

int VEXIPListImpl::MatchEntry(const uint8_t key[4], uint32_t prefix, bool* found) {
    // A prefix above 32 would let the descent test bits past the end of the key.
    if (key == nullptr || found == nullptr || prefix > 32) return VEX_ERROR_INVALID_ARGUMENT;
    return Lookup(key, prefix, found);
}

int VEXIPListImpl::MatchText(const char* text, bool* found) {
    if (text == nullptr || found == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    uint8_t key[4];
    uint32_t prefix;
    int rc = ParseIPv4Entry(text, key, &prefix);
    if (rc != VEX_OK) return rc;
    return Lookup(key, 32, found);
}

int VEXIPListImpl::BeforeGetSolidData() {
    // Add changes only root_, so the offset is stored in the block here, once there is something
    // beyond the reserved four bytes.
    if (!IsReadOnly() && HasBlock() && TotalSize() > DataOffset() + 4) WriteU32(DataOffset(), root_);
    return VEX_OK;
}

int VEXIPListImpl::AfterSetSolidData() {
    // Cleared first, so a block without nodes gives an empty list. The offset read is not checked
    // here; ReadNode bounds it when it is followed.
    root_ = 0;
    if (PieceCount() >= 2 && TotalSize() > DataOffset() + 4) root_ = ReadU32(DataOffset());
    return VEX_OK;
}
