#pragma once

// An append-only set of strings with dense 16-bit ids and a character trie over them, built
// forward (prefix trie) or backward (suffix trie); a tree is looked up in the direction it was
// built. Everything it holds lives in its own memory pool.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "mpool.h"
#include "wobl/array.h"

struct StringTreeNode {
    uint8_t key;
    int16_t id;
    wobl::array<StringTreeNode*> children;  // ascending by key taken as a signed byte
    const VEXAllocator* allocator;

    StringTreeNode(uint8_t node_key, const VEXAllocator* node_allocator)
        : key(node_key), id(0), children(node_allocator), allocator(node_allocator) {}
};

class StringTree {
public:
    // Null on any failure.
    static StringTree* Create(const VEXAllocator* allocator);
    static void Destroy(StringTree* tree);

    // Throws VEXErrorException(VEX_ERROR_NO_MEMORY).
    void Init(const VEXAllocator* allocator);
    void DestroyPool();
    // Back to empty; ids start again at 1. Throws VEXErrorException(VEX_ERROR_NO_MEMORY).
    void Reset();

    // 0 when stored (or already there), 12 when memory ran out.
    int AddSuffix(const char* text);
    int AddPrefix(const char* text);

    int FindLongestSuffix(const char* text) const;
    int FindLongestPrefix(const char* text) const;
    // The whole text when n is SIZE_MAX.
    int FindPrefix(const char* text, size_t n) const;

    const char* GetString(int id) const;
    bool IsEmpty() const { return strings_ == nullptr || strings_->size() < 2; }
    uint64_t GetMaxLength() const { return max_length_; }
    size_t GetMemorySize() const;
    void Dump() const;

private:
    enum Direction { kForward, kBackward };
    int Add(const char* text, Direction direction);
    int Walk(const char* text, size_t length, Direction direction, bool longest) const;
    StringTreeNode* NewNode(uint8_t key);
    void FreeBranch(StringTreeNode* node);
    bool NewTable();

    StringTreeNode* root_ = nullptr;
    uint64_t max_length_ = 0;
    wobl::array<char*>* strings_ = nullptr;
    const VEXAllocator* node_allocator_ = nullptr;
    mpool* pool_ = nullptr;
    VEXAllocator pool_allocator_{};
    const VEXAllocator* outer_allocator_ = nullptr;
};
