#pragma once

// The two halves of a word set: BSWords reads a "BSW1" image in place (the words are not copied,
// so the image must outlive it); BSWordsBuilder keeps its own copies, numbers words in the order
// they were added and writes its image. Both throw standard exceptions; the C layer catches them.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VexStdAllocator.h"

namespace zel {

class BSWords {
public:
    explicit BSWords(const VEXAllocator* allocator);
    virtual ~BSWords();
    BSWords(const BSWords&) = delete;
    BSWords& operator=(const BSWords&) = delete;

    // Replaces the contents by the image; on failure the previous contents stay.
    virtual void Load(const void* image, size_t size);
    uint64_t GetCount() const { return table_.size(); }
    bool Empty() const { return entries_ == 0; }
    uint64_t FindId(const char* word) const;
    uint64_t FindId(std::string_view word) const;
    // With the word's Hash, so that a caller asking several sets hashes it once.
    uint64_t FindId(std::string_view word, uint32_t hash) const;
    const char* GetWord(uint64_t id) const;
    static uint32_t Hash(std::string_view word) noexcept;

protected:
    // An open-addressing index from word to id: one probe in the common case, the hash kept
    // beside the word so that most mismatches cost no comparison.
    struct Slot {
        const char* word;  // null: free
        uint64_t id;
        uint32_t hash;
        uint32_t length;
    };
    using Table = std::vector<const char*, StdAllocator<const char*>>;
    using Index = std::vector<Slot, StdAllocator<Slot>>;

    static void Put(Index& index, const char* word, uint32_t length, uint32_t hash, uint64_t id);
    // The slot holding the word, or the free slot where it would go.
    static const Slot& Probe(const Index& index, std::string_view word, uint32_t hash) noexcept;
    Index Sized(uint64_t count) const;

    const VEXAllocator* allocator_;
    Table table_;
    Index index_;
    uint64_t entries_ = 0;
};

class BSWordsBuilder final : public BSWords {
public:
    explicit BSWordsBuilder(const VEXAllocator* allocator) : BSWords(allocator) {}
    ~BSWordsBuilder() override;

    void Load(const void* image, size_t size) override;
    uint64_t AddWord(const char* word);
    size_t GetDataSize() const;
    void Save(void* buffer, size_t size) const;
    // Forgets every word; the next one added gets id 1.
    void Clear();
};

}  // namespace zel
