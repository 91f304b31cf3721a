#pragma once

// A language's stop words in a forward string tree, bound to the character set they were loaded
// for; language detection counts the tokens it holds.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CharSet.h"
#include "DIdavo/VexStdAllocator.h"
#include "StringTree.h"
#include "fstorage.h"

class StopWordList {
public:
    static constexpr size_t kAllOnes = ~size_t{0};

    explicit StopWordList(const VEXAllocator* allocator);
    ~StopWordList();
    StopWordList(const StopWordList&) = delete;
    StopWordList& operator=(const StopWordList&) = delete;

    bool Valid() const { return tree_ != nullptr; }
    int LoadBuiltIn(int lcid, const CCharSet* charset);
    int LoadStored(fstorage* storage, uint32_t section, const CCharSet* charset);
    int Save(fstorage* storage, uint32_t section) const;
    // 2 a stop word, 1 a word that is not one, 0 not a word of the language; -100 not loaded,
    // -22 without a word.
    int Check(const char* word, size_t length) const;
    // What a lookup matches, as the tree would: the word up to its first NUL, with its hash.
    struct Key {
        size_t length;
        uint32_t hash;
    };
    static Key KeyOf(const char* word, size_t length);
    // Check(word, length) == 2 as 1, anything else as 0 (negative as Check), given the word's key:
    // language detection asks every list about every token, and most are in none of them.
    int HoldsStopWord(const char* word, size_t length, Key key) const;
    void Clear();
    const StringTree* tree() const { return tree_; }

private:
    // Every token of a text is looked up in every language: a hash of the tree's words answers
    // that in one probe, where the tree walks a node per byte.
    struct Entry {
        const char* word;  // null: free
        uint32_t length;
        uint32_t hash;
    };
    using Index = std::vector<Entry, StdAllocator<Entry>>;

    int Unbind();
    int BuildIndex();
    bool IsWord(const char* word, size_t length) const;
    bool Contains(const char* word, Key key) const;

    const VEXAllocator* allocator_;
    StringTree* tree_;
    const CCharSet* charset_ = nullptr;
    Index index_;
};
