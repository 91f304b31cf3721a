#pragma once

// A language's stop words in a forward string tree, bound to the character set they were loaded
// for; language detection counts the tokens it holds.

#include <cstddef>
#include <cstdint>

#include "CharSet.h"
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
    void Clear();
    const StringTree* tree() const { return tree_; }

private:
    int Unbind();

    const VEXAllocator* allocator_;
    StringTree* tree_;
    const CCharSet* charset_ = nullptr;
};
