/*
 * Maps string keys to opaque values through a table of 2^bits buckets, each with one entry of its
 * own and, once that is taken, a growing overflow block. Insert, Find and Remove all reach their
 * bucket through bucket_of, so the hash and the compare function must agree: keys that compare
 * equal have to land in the same bucket. Init comes first and Destroy last; Clear in between drops
 * the entries, and the next Insert zeroes the table again. Next walks the buckets in table order
 * with a cursor the caller holds.
 */
#include "StringsHash.h"

#include <stddef.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"

namespace {

// The first overflow block's entries. Blocks then double: a bucket filled by a message's keys
// (header names, hosts) is copied a logarithmic number of times, not once per step.
constexpr uint32_t kOverflowStep = 8;

TrivialStringsHashKeysAccessor trivial_accessor;

bool has_table(const StringsHash* hash) { return hash->buckets != nullptr; }

// Whether the buckets may be read: before its first insert a table holds whatever the allocator gave.
bool has_entries(const StringsHash* hash) { return has_table(hash) && hash->zeroed; }

// Keys come from the message, and the plain word XOR lets a sender craft any number of keys
// for one bucket; SipHash-1-3 under a key drawn once per process leaves nothing to aim at.
struct SipKey {
    uint64_t k0;
    uint64_t k1;
};

SipKey draw_key() {
    SipKey key{};
    // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's random pool is not
    // ready; a failed or short read falls through to the clock, process id and stack address.
    if (getrandom(&key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
        // Early boot only: weaker, but still not known ahead.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        key.k0 = static_cast<uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(now.tv_sec);
        key.k1 = static_cast<uint64_t>(getpid()) * 0xc2b2ae3d27d4eb4fULL ^ reinterpret_cast<uintptr_t>(&key);
    }
    return key;
}

const SipKey& process_key() {
    // Set once, even when several threads come here first. The key must not change afterwards,
    // since entries already stored could no longer be found in their buckets.
    static const SipKey key = draw_key();
    return key;
}

// b must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// One mixing round for each 8-byte word and three at the end. Changing a round count or the byte
// order moves keys to other buckets but breaks no lookup, as nothing here outlives the process.
uint64_t sip_hash13(const SipKey& key, const char* text) {
    const size_t length = strlen(text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
    uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
    uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
    const size_t whole = length - length % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        // Built from the highest byte down, so the word is little-endian on any machine and the
        // text needs no alignment.
        for (int j = 7; j >= 0; --j) m = m << 8 | bytes[i + j];
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The top byte takes the length modulo 256, the low bytes the 0 to 7 left over. For "abc"
    // whole is 0 and last becomes 0x0300000000636261.
    uint64_t last = static_cast<uint64_t>(length) << 56;
    for (size_t j = 0; j < length % 8; ++j) last |= static_cast<uint64_t>(bytes[whole + j]) << (8 * j);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// A caller's hash is cut to its low bits by the mask, while the keyed hash gives its top bits:
// with 10 bits the shift is 22, which leaves 0 to 1023.
uint32_t bucket_of(const StringsHash* hash, const char* key) {
    if (hash->hashFunction != nullptr) return hash->hashFunction(key) & hash->mask;
    return static_cast<uint32_t>(sip_hash13(process_key(), key) >> 32) >> hash->shift;
}

// The accessor may give null for a stored key it cannot resolve; that counts as no match, so
// compare never sees a null.
bool same(const StringsHash* hash, uintptr_t stored, const char* key) {
    const char* text = hash->keyAccessor->GetKey(stored);
    return text != nullptr && hash->compare(text, key) == 0;
}

void free_overflows(StringsHash* hash) {
    // The count is tested before any bucket is read. A table not yet zeroed has count 0, so its
    // unset memory is never taken for overflow pointers.
    for (int32_t i = 0; hash->overflowCount != 0 && i < hash->bucketCount; ++i) {
        StringsHash::Bucket& bucket = hash->buckets[i];
        if (bucket.overflow == nullptr) continue;
        VEXFree(hash->allocator, bucket.overflow);
        bucket.overflow = nullptr;
        --hash->overflowCount;
    }
}

// Moves the cursor to the first live entry at or after it; false at the end.
bool settle(const StringsHash* hash, StringsHashCursor* cursor) {
    // Slot goes back to -1 with each new bucket, so the bucket's own entry is looked at before its
    // overflow entries. That order is also the insertion order within the bucket.
    for (; cursor->bucket < hash->bucketCount; ++cursor->bucket, cursor->slot = -1) {
        const StringsHash::Bucket& bucket = hash->buckets[cursor->bucket];
        if (cursor->slot < 0) {
            if (bucket.key != 0) return true;
            cursor->slot = 0;
        }
        if (bucket.overflow == nullptr) continue;
        for (; static_cast<uint32_t>(cursor->slot) < bucket.overflow->used; ++cursor->slot) {
            if (bucket.overflow->entries[cursor->slot].key != 0) return true;
        }
    }
    return false;
}

}  // namespace

void StringsHash::Init(StringsHash* hash, const VEXAllocator* allocator, uint32_t bits,
                       StringsHashKeysAccessor* accessor, Compare compare) {
    InitWithHashFunction(hash, allocator, bits, nullptr, accessor, compare);
}

void StringsHash::InitWithHashFunction(StringsHash* hash, const VEXAllocator* allocator, uint32_t bits,
                                       HashFunction hashFunction, StringsHashKeysAccessor* accessor, Compare compare) {
    // Every field is set without reading its old value, so the record may be raw memory. An
    // earlier table is not freed here.
    hash->buckets = nullptr;
    hash->hashFunction = hashFunction;
    hash->bits = bits;
    hash->mask = 0;
    hash->shift = 0;
    hash->bucketCount = 0;
    hash->overflowCount = 0;
    hash->entryCount = 0;
    hash->zeroed = false;
    hash->allocator = allocator;
    hash->keyAccessor = accessor != nullptr ? accessor : &trivial_accessor;
    hash->compare = compare != nullptr ? compare : strcmp;
    // With 0 bits the shift would be 32, undefined for a 32-bit value. Outside the range no table
    // exists: Insert returns 0 and lookups find nothing.
    if (bits >= 1 && bits <= 24) AllocateTable(hash);
}

void StringsHash::AllocateTable(StringsHash* hash) {
    const int32_t count = 1 << hash->bits;
    auto* buckets = vex::NewArray<Bucket>(hash->allocator, static_cast<size_t>(count));
    // Thrown before any field changes, so the hash still reads as having no table.
    if (buckets == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    hash->buckets = buckets;
    hash->zeroed = false;
    hash->bucketCount = count;
    hash->mask = static_cast<uint32_t>(count) - 1;
    hash->shift = 32 - hash->bits;
}

// Does not look for an equal key: a duplicate simply becomes a later entry, reached through a
// higher n in Find.
int StringsHash::Insert(StringsHash* hash, const char* key, void* value) {
    if (key == nullptr || !has_table(hash)) return 0;
    if (!hash->zeroed) {
        memset(hash->buckets, 0, static_cast<size_t>(hash->bucketCount) * sizeof(Bucket));
        hash->zeroed = true;
    }
    Bucket& bucket = hash->buckets[bucket_of(hash, key)];
    // An empty own slot means the bucket has no live overflow entries, because Remove refills it.
    // Filling it therefore keeps insertion order.
    if (bucket.key == 0) {
        bucket.key = hash->keyAccessor->StoreKey(key);
        bucket.value = value;
        ++hash->entryCount;
        return 1;
    }
    Overflow* block = bucket.overflow;
    // Holes left by Remove below used are not filled again, since a new entry placed there would
    // come before older ones.
    if (block == nullptr || block->used == block->capacity) {
        const uint32_t old_capacity = block != nullptr ? block->capacity : 0;
        // Keeps the doubling within 32 bits. Capacities run 8, 16, 32 and so on, so the tenth
        // entry of a bucket, its ninth overflow entry, brings the step from 8 to 16.
        if (old_capacity > UINT32_MAX / 2) return 0;
        const uint32_t capacity = old_capacity == 0 ? kOverflowStep : old_capacity * 2;
        auto* grown = vex::ResizeBlock(hash->allocator, block, capacity, sizeof(Entry), offsetof(Overflow, entries));
        // The bucket and the counters are still untouched here, so a failed growth leaves all
        // earlier entries in place.
        if (grown == nullptr) return 0;
        memset(&grown->entries[old_capacity], 0, (capacity - old_capacity) * sizeof(Entry));
        if (block == nullptr) {
            grown->used = 0;
            grown->live = 0;
            ++hash->overflowCount;
        }
        grown->capacity = capacity;
        bucket.overflow = block = grown;
    }
    // The stored key must not be 0, which marks an empty entry and would hide this one from Find
    // and Next.
    block->entries[block->used].key = hash->keyAccessor->StoreKey(key);
    block->entries[block->used].value = value;
    ++block->used;
    ++block->live;
    ++hash->entryCount;
    return static_cast<int>(block->live) + 1;
}

int StringsHash::InsertNonNull(StringsHash* hash, const char* key, void* value) {
    // Get returns null for a missing key, so refusing null values lets its callers tell the two
    // cases apart.
    return value == nullptr ? 0 : Insert(hash, key, value);
}

int StringsHash::Find(const StringsHash* hash, const char* key, int n, uintptr_t* stored, void** value) {
    if (key == nullptr || !has_entries(hash)) return 0;
    const Bucket& bucket = hash->buckets[bucket_of(hash, key)];
    int matches = 0;
    // The counter moves only on equal keys, as && stops earlier otherwise. With n = 1 the first
    // match raises it from 0 to 1 and the second one is returned.
    if (bucket.key != 0 && same(hash, bucket.key, key) && matches++ == n) {
        if (stored != nullptr) *stored = bucket.key;
        if (value != nullptr) *value = bucket.value;
        return 1;
    }
    if (bucket.overflow == nullptr) return 0;
    for (uint32_t i = 0; i < bucket.overflow->used; ++i) {
        const Entry& entry = bucket.overflow->entries[i];
        if (entry.key != 0 && same(hash, entry.key, key) && matches++ == n) {
            if (stored != nullptr) *stored = entry.key;
            if (value != nullptr) *value = entry.value;
            return 1;
        }
    }
    return 0;
}

void* StringsHash::Get(const StringsHash* hash, const char* key, int n) {
    void* value = nullptr;
    return Find(hash, key, n, nullptr, &value) ? value : nullptr;
}

int StringsHash::Remove(StringsHash* hash, const char* key, int n) {
    if (key == nullptr || !has_entries(hash)) return 0;
    Bucket& bucket = hash->buckets[bucket_of(hash, key)];
    Overflow* block = bucket.overflow;
    int matches = 0;
    if (bucket.key != 0 && same(hash, bucket.key, key) && matches++ == n) {
        bucket.key = 0;
        bucket.value = nullptr;
        --hash->entryCount;
        // The bucket's own slot is refilled, so an empty slot never hides live overflow entries.
        if (block != nullptr && block->live != 0) {
            for (uint32_t i = 0; i < block->used; ++i) {
                Entry& entry = block->entries[i];
                if (entry.key == 0) continue;
                bucket.key = entry.key;
                bucket.value = entry.value;
                entry = Entry{0, nullptr};
                --block->live;
                // The entry just moved was the first live one; if it was also the last filled,
                // nothing but holes remains and the block can start again at 0.
                if (i + 1 == block->used) block->used = 0;
                break;
            }
        }
        return 1;
    }
    if (block == nullptr) return 0;
    for (uint32_t j = 0; j < block->used; ++j) {
        Entry& entry = block->entries[j];
        if (entry.key == 0 || !same(hash, entry.key, key) || matches++ != n) continue;
        entry = Entry{0, nullptr};
        --block->live;
        --hash->entryCount;
        if (j + 1 == block->used) {
            // Trailing holes are dropped as well, so used is either 0 or ends just after a live
            // entry. With entries live, empty, live, removing the last brings used from 3 to 1.
            uint32_t used = j;
            while (used > 0 && block->entries[used - 1].key == 0) --used;
            block->used = used;
        }
        return 1;
    }
    return 0;
}

void StringsHash::Clear(StringsHash* hash) {
    if (!has_table(hash)) return;
    free_overflows(hash);
    // The buckets keep their old keys, but has_entries now hides them until the next Insert zeroes
    // the table.
    hash->zeroed = false;
    hash->entryCount = 0;
}

void StringsHash::Destroy(StringsHash* hash) {
    // Must run before the table is freed, as the overflow pointers are read from the buckets.
    free_overflows(hash);
    VEXFree(hash->allocator, hash->buckets);
    hash->buckets = nullptr;
    hash->bucketCount = 0;
}

void StringsHash::ResetCursor(StringsHashCursor* cursor) {
    cursor->bucket = 0;
    cursor->slot = -1;
}

int StringsHash::Next(const StringsHash* hash, const char** key, void** value, StringsHashCursor* cursor) {
    // The table must stay unchanged during a walk: Remove can move an overflow entry into a bucket
    // slot the cursor has already passed.
    if (!has_entries(hash) || hash->entryCount == 0 || !settle(hash, cursor)) return 0;
    const Bucket& bucket = hash->buckets[cursor->bucket];
    const Entry entry = cursor->slot < 0 ? Entry{bucket.key, bucket.value} : bucket.overflow->entries[cursor->slot];
    if (key != nullptr) *key = hash->keyAccessor->GetKey(entry.key);
    if (value != nullptr) *value = entry.value;
    ++cursor->slot;
    // Moves on to the next live entry at once; after the last one the cursor rests at bucketCount,
    // and further calls return 0.
    settle(hash, cursor);
    return 1;
}

void StringsHash::Dump(const StringsHash* hash, FILE* out) {
    if (!has_entries(hash)) return;
    for (int32_t i = 0; i < hash->bucketCount; ++i) {
        const Bucket& bucket = hash->buckets[i];
        // Skipping the whole bucket loses no live entry, since an empty own slot implies an
        // overflow block without any.
        if (bucket.key == 0) continue;
        fprintf(out, "slot %d: %s ptr=0x%lx\n", i, hash->keyAccessor->GetKey(bucket.key),
                reinterpret_cast<unsigned long>(bucket.value));
        if (bucket.overflow == nullptr) continue;
        for (uint32_t j = 0; j < bucket.overflow->used; ++j) {
            const Entry& entry = bucket.overflow->entries[j];
            if (entry.key == 0) {
                fprintf(out, "        [%d]: NULL\n", static_cast<int>(j));
            } else {
                fprintf(out, "        [%d]: %s ptr=0x%lx\n", static_cast<int>(j), hash->keyAccessor->GetKey(entry.key),
                        reinterpret_cast<unsigned long>(entry.value));
            }
        }
    }
}

uint32_t StringsHash::HashString(const char* key) {
    const size_t length = strlen(key);
    const size_t words = length / 4;
    const auto* bytes = reinterpret_cast<const uint8_t*>(key);
    const uint8_t* tail = bytes + words * 4;
    uint32_t hash = 0;
    // The 1 to 3 bytes left over enter as a short little-endian word. "abcde" gives 0x64636261 ^
    // 0x65; the order of the words has no effect on the result.
    switch (length % 4) {
        case 3: hash = tail[0] | tail[1] << 8 | static_cast<uint32_t>(tail[2]) << 16; break;
        case 2: hash = tail[0] | tail[1] << 8; break;
        case 1: hash = tail[0]; break;
        default: break;
    }
    for (size_t i = 0; i < words; ++i) {
        const uint8_t* w = bytes + i * 4;
        hash ^= w[0] | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(w[3]) << 24;
    }
    return hash;
}
