#pragma once

// The two halves of a word set: BSWords reads a "BSW1" image in place (the words are not copied,
// so the image must outlive it); BSWordsBuilder keeps its own copies, numbers words in the order
// they were added and writes its image. Both throw standard exceptions; the C layer catches them.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "VexStlAllocator.h"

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
    uint64_t FindId(const char* word) const;
    uint64_t FindId(std::string_view word) const;
    const char* GetWord(uint64_t id) const;

protected:
    struct Hash {
        size_t operator()(std::string_view word) const noexcept;
    };
    using Table = std::vector<const char*, VexStlAllocator<const char*>>;
    using Map = std::unordered_map<std::string_view, uint64_t, Hash, std::equal_to<std::string_view>,
                                   VexStlAllocator<std::pair<const std::string_view, uint64_t>>>;

    const VEXAllocator* allocator_;
    Table table_;
    Map map_;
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
