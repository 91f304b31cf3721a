/*
 * Builds, frees, writes and reads trie nodes linked as first child and next sibling. A record is
 * depth, number, label length, label bytes and two 8-byte links, which are offsets in the image or
 * -1 for none. Serialize lays a node's subtree right behind it and the next sibling after that.
 * Deserialize reads one record alone, leaving its links as offsets and its label pointing into the
 * image. A null allocator_ marks a label the node does not own.
 */
#include "TrieNode.h"

#include <string.h>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"

namespace ivh {
namespace {

// Byte by byte, lowest first, so the image does not depend on the machine's byte order and a field
// may sit at any address: 0x01020304 becomes 04 03 02 01.
void Put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(uint8_t* at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | at[i];
    return v;
}

uint64_t Get64(const uint8_t* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | at[i];
    return v;
}

}  // namespace

AbstractNode::AbstractNode(const VEXAllocator* allocator, const void* label, uint32_t length, int32_t depth)
    : allocator_(allocator), m_depth(depth) {
    SetLabel(label, length);
}

void AbstractNode::SetLabel(const void* label, uint32_t length) {
    if (allocator_ == nullptr) {
        m_label = static_cast<const uint8_t*>(label);
        m_label_length = length;
        return;
    }
    // The copy is made before the old label is freed, so a failed allocation leaves the old label
    // in place, and the source may lie inside it.
    uint8_t* copy = nullptr;
    if (length > 0) {
        copy = vex::NewArray<uint8_t>(allocator_, length);
        if (copy == nullptr)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        memcpy(copy, label, length);
    }
    ClearLabel();
    m_label = copy;
    m_label_length = length;
}

void AbstractNode::ClearLabel() {
    if (allocator_ != nullptr && m_label != nullptr)
        VEXFree(allocator_, const_cast<uint8_t*>(m_label));
    m_label = nullptr;
    m_label_length = 0;
}

BaseTrieNode::~BaseTrieNode() {
    DestroyChain(m_child);
    DestroyChain(m_next);
}

// Child and next sibling read as the left and right of a binary tree: rotating every left
// branch to the right before freeing visits each node once with no stack.
void BaseTrieNode::DestroyChain(BaseTrieNode* node) {
    while (node != nullptr) {
        if (node->m_child != nullptr) {
            // With A above B and B's sibling C, B's next becomes A and A's child becomes C; B is
            // freed, then C in the same way, then A.
            BaseTrieNode* child = node->m_child;
            node->m_child = child->m_next;
            child->m_next = node;
            node = child;
        } else {
            BaseTrieNode* next = node->m_next;
            // Both links are null by now, so the node's destructor has no chain to follow into
            // nodes still waiting here.
            node->m_next = nullptr;
            vex::Delete(node->allocator_, node);
            node = next;
        }
    }
}

int64_t BaseTrieNode::WriteNodeHeader(uint8_t* buffer) {
    Put32(buffer, static_cast<uint32_t>(m_depth));
    Put32(buffer + 4, static_cast<uint32_t>(m_number));
    return 8;
}

int64_t BaseTrieNode::WriteLabel(uint8_t* buffer) {
    Put32(buffer, m_label_length);
    if (m_label_length > 0)
        memcpy(buffer + 4, m_label, m_label_length);
    return 4 + int64_t{m_label_length};
}

int64_t BaseTrieNode::ReadNodeHeader(const uint8_t* buffer) {
    m_depth = static_cast<int32_t>(Get32(buffer));
    m_number = static_cast<int32_t>(Get32(buffer + 4));
    return 8;
}

int64_t BaseTrieNode::ReadLabel(const uint8_t* buffer) {
    m_label_length = Get32(buffer);
    m_label = m_label_length > 0 ? buffer + 4 : nullptr;
    return 4 + int64_t{m_label_length};
}

int64_t BaseTrieNode::WriteRecord(uint8_t* buffer, int64_t* link_at) {
    const int64_t h = WriteNodeHeader(buffer);
    const int64_t k = WriteLabel(buffer + h);
    *link_at = h + k;
    // Both links start as -1, and Serialize fills them in once the places are known. A 3-byte
    // label gives h = 8, k = 7, links at 15 and a record of 31 bytes.
    Put64(buffer + h + k, static_cast<uint64_t>(-1));
    Put64(buffer + h + k + 8, static_cast<uint64_t>(-1));
    return h + k + 16;
}

// Down the tree by recursion, which a trie bounds by its key length; along a sibling chain by
// iteration, however long the chain.
int64_t BaseTrieNode::Serialize(void* out) {
    if (out == nullptr)
        return 0;
    auto* buffer = static_cast<uint8_t*>(out);
    const int64_t start = m_image_offset;
    int64_t total = 0;
    for (BaseTrieNode* node = this; node != nullptr; node = node->m_next) {
        uint8_t* at = buffer + total;
        int64_t link_at = 0;
        int64_t written = node->WriteRecord(at, &link_at);
        if (node->m_child != nullptr) {
            // With a root at offset 0 and an empty label, the root's record takes 28 bytes and its
            // child goes to 28; if that is a leaf with a 3-byte label, its sibling goes to 59.
            node->m_child->m_image_offset = node->m_image_offset + written;
            Put64(at + link_at, static_cast<uint64_t>(node->m_child->m_image_offset));
            const int64_t c = node->m_child->Serialize(at + written);
            if (c <= 0)
                return -1;
            written += c;
        }
        total += written;
        if (node->m_next != nullptr) {
            node->m_next->m_image_offset = start + total;
            Put64(at + link_at + 8, static_cast<uint64_t>(node->m_next->m_image_offset));
        }
    }
    return total;
}

int64_t BaseTrieNode::GetSerializedSize() {
    int64_t total = 0;
    for (BaseTrieNode* node = this; node != nullptr; node = node->m_next) {
        // This must add up to what WriteRecord writes, 16 being the two links; a smaller sum would
        // let Serialize run past the section.
        total += node->NodeHeaderSize() + node->LabelSize() + 16;
        if (node->m_child != nullptr)
            total += node->m_child->GetSerializedSize();
    }
    return total;
}

int64_t BaseTrieNode::Deserialize(const void* in, size_t size) {
    if (in == nullptr)
        return 0;
    // The label goes while allocator_ is still set; once that is null, ClearLabel would drop an
    // owned label without freeing it.
    ClearLabel();
    DestroyChain(m_child);
    DestroyChain(m_next);
    allocator_ = nullptr;
    m_child = m_next = nullptr;
    m_child_offset = m_next_offset = -1;
    const auto* buffer = static_cast<const uint8_t*>(in);
    if (size < kNodeRecordFixedBytes)
        return -1;
    const uint32_t length = Get32(buffer + 8);
    // The size test above keeps this subtraction from wrapping. The label length is checked before
    // ReadLabel takes it over.
    if (length > size - kNodeRecordFixedBytes)
        return -1;
    const int64_t h = ReadNodeHeader(buffer);
    const int64_t k = ReadLabel(buffer + h);
    m_child_offset = static_cast<int64_t>(Get64(buffer + h + k));
    m_next_offset = static_cast<int64_t>(Get64(buffer + h + k + 8));
    return h + k + 16;
}

bool BaseTrieNode::HasData() {
    return m_label_length > 0 || m_child_offset != -1 || m_child != nullptr || m_next_offset != -1 ||
           m_next != nullptr;
}

void BaseTrieNode::AddChild(Link link) {
    if (m_child_offset == -1 && m_child == nullptr) {
        m_child_offset = link.offset;
        m_child = link.node;
        return;
    }
    if (m_child != nullptr)
        m_child->AppendSibling(link);
}

// Walks the chain to its end, so the cost grows with the number of siblings. If the last node
// continues by offset in an image, the link is not taken.
void BaseTrieNode::AppendSibling(Link link) {
    BaseTrieNode* node = this;
    while (node->m_next != nullptr)
        node = node->m_next;
    if (node->m_next_offset != -1)
        return;
    node->m_next_offset = link.offset;
    node->m_next = link.node;
}

}  // namespace ivh
