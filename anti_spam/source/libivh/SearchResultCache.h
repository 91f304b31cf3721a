#pragma once

// Answers of earlier searches of one trie, shared by the threads that search it: a skip list of
// at most 10 levels under a read-write lock. An entry keeps its key bytes, so a key whose split
// CRC collides with a stored one is never given the other's answer.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "DIdavo/RWLock.h"
#include "DIdavo/VEXAllocator.h"

namespace ivh {

class SearchResultCache {
public:
    static constexpr int kMaxLevels = 10;

    // VEXErrorException(3) when the lock or the ends cannot be had.
    explicit SearchResultCache(const VEXAllocator* allocator);
    ~SearchResultCache();
    SearchResultCache(const SearchResultCache&) = delete;
    SearchResultCache& operator=(const SearchResultCache&) = delete;

    // The key of a searched entry; false for the two keys the ends hold.
    static bool KeyOf(const void* bytes, size_t length, uint64_t* key);

    // True with the stored number when these exact bytes were stored under key.
    bool Lookup(uint64_t key, const void* bytes, size_t length, int32_t* number);
    // Keeps the answer unless the key is held already (whatever its bytes) or the cache is full.
    void Store(uint64_t key, const void* bytes, size_t length, int32_t number);

    size_t size();

private:
    struct Entry;
    Entry* NewEntry(uint64_t key, const void* bytes, size_t length, int32_t number, int level);
    int DrawLevel();
    // The last entry before key on each level.
    Entry* FindBefore(uint64_t key, Entry** before);

    const VEXAllocator* allocator_;
    RWLock lock_;
    Entry* head_ = nullptr;
    Entry* tail_ = nullptr;
    size_t entries_ = 0;
    size_t key_bytes_ = 0;
    std::atomic<uint64_t> generator_;
};

}  // namespace ivh
