/*
 * Keeps the answers of earlier searches in a skip list ordered by a 64-bit CRC key, between two
 * end entries with the keys 0 and UINT64_MAX. A caller gets a key from KeyOf, tries Lookup, and
 * after a miss hands its own answer to Store. Both find their place through FindBefore, Lookup
 * under the read lock and Store under the write lock. Stored entries stay until the cache is
 * destroyed.
 */
#include "SearchResultCache.h"

#include <string.h>
#include <time.h>

#include "Crc.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "ivh_limits.h"

namespace ivh {

// One block holds the struct and, right behind it, the key bytes, so one VEXFree releases both.
// Only next[0] to next[levels] are linked; the rest stay null.
struct SearchResultCache::Entry {
    uint64_t key;
    int32_t number;
    int32_t levels;
    size_t length;
    const uint8_t* bytes;
    Entry* next[kMaxLevels + 1];
};

SearchResultCache::SearchResultCache(const VEXAllocator* allocator)
    : allocator_(allocator), lock_(allocator),
      generator_(static_cast<uint64_t>(time(nullptr)) ^ reinterpret_cast<uintptr_t>(this)) {
    head_ = NewEntry(0, nullptr, 0, -1, kMaxLevels);
    tail_ = NewEntry(UINT64_MAX, nullptr, 0, -1, kMaxLevels);
    // No destructor runs for an object whose constructor throws, so whichever end was had is freed
    // here.
    if (head_ == nullptr || tail_ == nullptr) {
        if (head_ != nullptr)
            VEXFree(allocator_, head_);
        if (tail_ != nullptr)
            VEXFree(allocator_, tail_);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    for (int i = 0; i <= kMaxLevels; ++i)
        head_->next[i] = tail_;
}

SearchResultCache::~SearchResultCache() {
    lock_.WriteLock();
    while (head_->next[0] != tail_) {
        // The first entry has the smallest key, so on each level it reaches it is the head's
        // successor; moving those head links past it unlinks it fully.
        Entry* first = head_->next[0];
        for (int i = 0; i <= first->levels; ++i)
            head_->next[i] = first->next[i];
        VEXFree(allocator_, first);
    }
    lock_.Unlock();
    VEXFree(allocator_, head_);
    VEXFree(allocator_, tail_);
}

bool SearchResultCache::KeyOf(const void* bytes, size_t length, uint64_t* key) {
    *key = SplitCrc64(bytes, length);
    return *key != 0 && *key != UINT64_MAX;
}

SearchResultCache::Entry* SearchResultCache::NewEntry(uint64_t key, const void* bytes, size_t length,
                                                      int32_t number, int level) {
    auto* entry = static_cast<Entry*>(vex::NewBlock(allocator_, 1, sizeof(Entry), length));
    if (entry == nullptr)
        return nullptr;
    entry->key = key;
    entry->number = number;
    entry->levels = level;
    entry->length = length;
    auto* copy = reinterpret_cast<uint8_t*>(entry + 1);
    if (length > 0)
        memcpy(copy, bytes, length);
    entry->bytes = copy;
    for (auto& next : entry->next)
        next = nullptr;
    return entry;
}

// Level 0 with probability 1/2, each further level half as likely, at most kMaxLevels: the count
// of leading one bits of a mixed 64-bit draw. A private generator, so no C library state is shared.
int SearchResultCache::DrawLevel() {
    uint64_t z = generator_.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    int level = 0;
    // A mixed draw whose top bits are 110 gives level 2: two shifts, then the zero bit ends the
    // loop.
    while (level < kMaxLevels && (z & (uint64_t{1} << 63)) != 0) {
        ++level;
        z <<= 1;
    }
    return level;
}

SearchResultCache::Entry* SearchResultCache::FindBefore(uint64_t key, Entry** before) {
    Entry* at = head_;
    // Each level starts where the one above stopped. No null check is needed, because the tail's
    // key is below no key; the result is the first entry at or above key, or the tail.
    for (int i = kMaxLevels; i >= 0; --i) {
        while (at->next[i]->key < key)
            at = at->next[i];
        if (before != nullptr)
            before[i] = at;
    }
    return at->next[0];
}

bool SearchResultCache::Lookup(uint64_t key, const void* bytes, size_t length, int32_t* number) {
    lock_.ReadLock();
    const Entry* found = FindBefore(key, nullptr);
    const bool hit = found->key == key && found->length == length &&
                     (length == 0 || memcmp(found->bytes, bytes, length) == 0);
    if (hit)
        *number = found->number;
    lock_.Unlock();
    return hit;
}

void SearchResultCache::Store(uint64_t key, const void* bytes, size_t length, int32_t number) {
    const int level = DrawLevel();
    lock_.WriteLock();
    Entry* before[kMaxLevels + 1];
    const Entry* found = FindBefore(key, before);
    // The subtraction keeps a huge length from wrapping the sum; key_bytes_ stays within the limit
    // because a key is admitted only if it fits what is left.
    const bool full = entries_ >= kMaxCacheEntries || length > kMaxCacheKeyBytes - key_bytes_;
    if (found->key != key && !full) {
        Entry* entry = NewEntry(key, bytes, length, number, level);
        if (entry != nullptr) {
            for (int i = 0; i <= level; ++i) {
                entry->next[i] = before[i]->next[i];
                before[i]->next[i] = entry;
            }
            ++entries_;
            key_bytes_ += length;
        }
    }
    lock_.Unlock();
}

size_t SearchResultCache::size() {
    lock_.ReadLock();
    const size_t n = entries_;
    lock_.Unlock();
    return n;
}

}  // namespace ivh
