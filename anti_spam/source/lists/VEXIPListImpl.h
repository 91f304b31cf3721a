#pragma once

// The user's IP list: a binary trie of address prefixes inside the list block, keyed by the
// address bytes in network order, so a loaded block is searched in place.

#include "VEXListData.h"

// "a.b.c.d" (prefix 32) or "a.b.c.d/n" with n from 1 to 32; the key in network order.
[[nodiscard]] int ParseIPv4Entry(const char* text, uint8_t key[4], uint32_t* prefix);

class VEXIPListImpl : public VEXListData {
public:
    explicit VEXIPListImpl(const VEXAllocator* allocator) : VEXListData(allocator) {}

    uint32_t GetListType() override { return kIPListTag; }
    int BeforeGetSolidData() override;
    int AfterSetSolidData() override;

    [[nodiscard]] int Add(const char* text);
    // The rule checks pass the client address with prefix length 32.
    [[nodiscard]] int MatchEntry(const uint8_t key[4], uint32_t prefix, bool* found);
    // The bare address of the text, whatever prefix it carries.
    [[nodiscard]] int MatchText(const char* text, bool* found);

private:
    struct Node {
        uint8_t bits;
        uint8_t key[4];
        uint8_t prefix;
        uint32_t child[2];
        uint32_t parent;
        uint8_t entry;
    };
    static constexpr uint32_t kNodeSize = 19;

    int Lookup(const uint8_t key[4], uint32_t prefix, bool* found);
    bool ReadNode(uint32_t offset, Node* node) const;
    void WriteNode(uint32_t offset, const Node& node);
    int AppendNode(const Node& node, uint32_t* offset);
    // Points whatever held old (the parent's link or the root) at replacement.
    int Relink(uint32_t parent, uint32_t old, uint32_t replacement);

    uint32_t root_ = 0;
};
