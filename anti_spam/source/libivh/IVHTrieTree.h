#pragma once

// Keys grouped by length, a radix tree per length, searched by banded edit distance within a
// tolerance. A trie is built in memory by one thread, or read from a stored image that any
// number of threads then search in place.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "SearchResultCache.h"
#include "Serialize.h"
#include "TrieNode.h"
#include "contour_analyzer/SegmentInfo.h"

namespace ivh {

struct SearchEntry {
    const void* data;
    uint64_t length;  // bytes
};

class ISearch {
public:
    virtual ~ISearch() = default;
    // The key's number, new or already given; -1 on failure.
    virtual int32_t Insert(const SearchEntry& entry) = 0;
    // The number of the first stored key within tolerance; -1 for none and for failure.
    virtual int32_t Search(const SearchEntry& entry) = 0;
};

// How the elements of a key are read and compared.
template <class T>
struct TrieElement;

template <>
struct TrieElement<char> {
    static constexpr size_t kBytes = 1;
    static bool Same(const uint8_t* a, const uint8_t* b) { return *a == *b; }
};

template <>
struct TrieElement<int> {
    static constexpr size_t kBytes = 4;
    static bool Same(const uint8_t* a, const uint8_t* b) {
        return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
    }
};

template <>
struct TrieElement<ZAR::segment_info> {
    static constexpr size_t kBytes = 1;
    static bool Same(const uint8_t* a, const uint8_t* b) { return ZAR::SameSegment(*a, *b); }
};

template <class T>
class IVHTrieTree : public ISearch, public SimpleSerializableClass {
public:
    // VEXErrorException(3) when the root or the cache cannot be had.
    IVHTrieTree(const VEXAllocator* allocator, uint32_t section_id, bool use_cache);
    ~IVHTrieTree() override;

    // On a trie read from an image: -1, and the image stays as it is.
    int32_t Insert(const SearchEntry& entry) override;
    int32_t Search(const SearchEntry& entry) override;

    int64_t Serialize(void* buffer) override;
    // The image must outlive the trie: its nodes are read from it as searches need them.
    int64_t Deserialize(const void* buffer, size_t size) override;
    int64_t GetSerializedSize() override;
    bool HasData() override;

    void SetTolerances(int32_t distance_percent, int32_t length_percent) {
        m_distance_percent = distance_percent;
        m_length_percent = length_percent;
    }
    void SetAbsoluteLimit(int32_t limit) { m_abs_limit = limit; }
    const BaseTrieNode* root() const { return m_root; }
    size_t cache_size() { return m_cache == nullptr ? 0 : m_cache->size(); }

private:
    struct Walk;
    int InsertKey(const uint8_t* key, uint32_t count, int32_t* number);
    BaseTrieNode* NewNode(const uint8_t* label, uint32_t count, int32_t depth);
    int Split(BaseTrieNode* node, uint32_t at, BaseTrieNode** upper);

    BaseTrieNode* m_root = nullptr;
    const uint8_t* m_image = nullptr;
    size_t m_image_size = 0;
    int32_t m_abs_limit = 0;
    int32_t m_distance_percent = -1;
    int32_t m_length_percent = -1;
    int32_t m_last_number = 0;
    bool m_use_cache;
    SearchResultCache* m_cache = nullptr;
};

extern template class IVHTrieTree<char>;
extern template class IVHTrieTree<int>;
extern template class IVHTrieTree<ZAR::segment_info>;

// The library interface's text of a search result: 0 with *text from the allocator, 2 for a
// missing argument, 3 without memory.
struct SearchResult {
    const void* data;
    uint64_t length;
    int32_t kind;
};
int ConvertSearchResult2TXT(const VEXAllocator* allocator, const SearchResult* result, char** text);

// Key buffers: copies into blocks of the allocator, 0 or 3.
int CopyKey(const VEXAllocator* allocator, const void* bytes, size_t length, uint8_t** out);
int EncodeSegments(const VEXAllocator* allocator, const ZAR::segment_info* segments, size_t count,
                   uint8_t** out);
// Lower-case hex of the bytes, high half first, and a zero byte; out holds 2 * length + 1.
void WriteHex(const void* bytes, size_t length, char* out);
// The segment at a position of a key of codes; 1, with a log line, past its end.
int SegmentAt(const uint8_t* codes, uint64_t count, int64_t position, ZAR::segment_info* out);

}  // namespace ivh
