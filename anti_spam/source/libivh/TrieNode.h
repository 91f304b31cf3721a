#pragma once

// Trie nodes and their stored record: depth, number, label length and label, then the offsets
// of the first child and of the next sibling (-1 for none), all little-endian. A whole trie is
// one image of records in pre-order, offsets counted from the root's record, so it is searched
// where it lies.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "Serialize.h"

namespace ivh {

inline constexpr size_t kNodeRecordFixedBytes = 28;

class AbstractNode : public ISerialize {
public:
    // No allocator: the node refers to labels it is given and frees none.
    AbstractNode(const VEXAllocator* allocator, int32_t depth) : allocator_(allocator), m_depth(depth) {}
    // Copies the label; VEXErrorException(3) when it cannot.
    AbstractNode(const VEXAllocator* allocator, const void* label, uint32_t length, int32_t depth);
    ~AbstractNode() override { ClearLabel(); }
    AbstractNode(const AbstractNode&) = delete;
    AbstractNode& operator=(const AbstractNode&) = delete;

    void SetLabel(const void* label, uint32_t length);
    void ClearLabel();

    const VEXAllocator* allocator() const { return allocator_; }
    const uint8_t* label() const { return m_label; }
    uint32_t label_length() const { return m_label_length; }

protected:
    const VEXAllocator* allocator_;
    const uint8_t* m_label = nullptr;
    uint32_t m_label_length = 0;

public:
    int32_t m_depth;
    AbstractNode* m_parent = nullptr;
};

class BaseTrieNode : public AbstractNode {
public:
    BaseTrieNode(const VEXAllocator* allocator, int32_t depth) : AbstractNode(allocator, depth) {}
    BaseTrieNode(const VEXAllocator* allocator, const void* label, uint32_t length, int32_t depth)
        : AbstractNode(allocator, label, length, depth) {}
    // Frees the whole subtree and the rest of the sibling chain, without recursion.
    ~BaseTrieNode() override;

    int64_t Serialize(void* buffer) override;
    // One record; children and siblings stay in the image, read by their offsets. The label
    // points into the buffer. -1 when the record does not fit in size.
    int64_t Deserialize(const void* buffer, size_t size) override;
    int64_t GetSerializedSize() override;
    bool HasData() override;

    virtual int64_t WriteNodeHeader(uint8_t* buffer);
    virtual int64_t WriteLabel(uint8_t* buffer);
    virtual int64_t ReadNodeHeader(const uint8_t* buffer);
    virtual int64_t ReadLabel(const uint8_t* buffer);
    virtual int64_t NodeHeaderSize() { return 8; }
    virtual int64_t LabelSize() { return 4 + int64_t{m_label_length}; }

    struct Link {
        int64_t offset;
        BaseTrieNode* node;
    };
    // Links behind the last node of the child chain, or of the sibling chain that starts here;
    // nothing when the chain goes on only in a stored image.
    void AddChild(Link link);
    void AppendSibling(Link link);

    int64_t m_child_offset = -1;
    BaseTrieNode* m_child = nullptr;
    int64_t m_next_offset = -1;
    BaseTrieNode* m_next = nullptr;
    int32_t m_number = 0;
    int64_t m_image_offset = 0;

private:
    int64_t WriteRecord(uint8_t* buffer, int64_t* link_at);
    static void DestroyChain(BaseTrieNode* node);
};

}  // namespace ivh
