#pragma once

// A chained hash of string keys with one opaque value each; duplicate keys are kept in insertion
// order. Keys are never copied: the stored key is whatever the accessor makes of the key text
// (the caller's pointer by default, which must outlive its entry). A plain record.

#include <stdint.h>
#include <stdio.h>

#include "DIdavo/VEXAllocator.h"

class StringsHashKeysAccessor {
public:
    virtual ~StringsHashKeysAccessor() {}
    virtual const char* GetKey(uintptr_t stored) = 0;
    virtual uintptr_t StoreKey(const char* key) = 0;
};

class TrivialStringsHashKeysAccessor : public StringsHashKeysAccessor {
public:
    const char* GetKey(uintptr_t stored) override { return reinterpret_cast<const char*>(stored); }
    uintptr_t StoreKey(const char* key) override { return reinterpret_cast<uintptr_t>(key); }
};

struct StringsHashCursor {
    int32_t bucket;
    int32_t slot;  // -1: the bucket's own entry is next; k >= 0: overflow entry k
};

struct StringsHash {
    struct Entry {
        uintptr_t key;  // 0: empty
        void* value;
    };
    struct Overflow {
        uint32_t capacity;
        uint32_t used;  // entries below it have been filled at some time
        uint32_t live;
        Entry entries[1];
    };
    struct Bucket {
        uintptr_t key;
        void* value;
        Overflow* overflow;
    };
    using HashFunction = uint32_t (*)(const char* key);
    using Compare = int (*)(const char* a, const char* b);

    Bucket* buckets;
    HashFunction hashFunction;  // null: a keyed hash whose key is drawn once per process
    uint32_t mask;
    uint32_t shift;
    uint32_t bits;  // a table exists only for 1..24
    int32_t bucketCount;
    uint32_t overflowCount;  // buckets holding an overflow block: none spares the walk at teardown
    uint32_t entryCount;     // live entries: none spares the walk of an empty table
    bool zeroed;             // the table is zeroed on the first insert, so unused sets cost no clearing
    const VEXAllocator* allocator;
    StringsHashKeysAccessor* keyAccessor;
    Compare compare;

    // Both throw VEXErrorException code 3 when the table cannot be allocated.
    static void Init(StringsHash* hash, const VEXAllocator* allocator, uint32_t bits,
                     StringsHashKeysAccessor* accessor, Compare compare);
    static void InitWithHashFunction(StringsHash* hash, const VEXAllocator* allocator, uint32_t bits,
                                     HashFunction hashFunction, StringsHashKeysAccessor* accessor, Compare compare);
    static void AllocateTable(StringsHash* hash);
    // 0 on failure, 1 into the bucket's own slot, else the entries now in the bucket.
    static int Insert(StringsHash* hash, const char* key, void* value);
    static int InsertNonNull(StringsHash* hash, const char* key, void* value);
    // The n-th (0-based) entry whose key equals; 1 when there is one.
    static int Find(const StringsHash* hash, const char* key, int n, uintptr_t* stored, void** value);
    static void* Get(const StringsHash* hash, const char* key, int n);
    static int Remove(StringsHash* hash, const char* key, int n);
    static void Clear(StringsHash* hash);
    static void Destroy(StringsHash* hash);
    static void ResetCursor(StringsHashCursor* cursor);
    static int Next(const StringsHash* hash, const char** key, void** value, StringsHashCursor* cursor);
    static void Dump(const StringsHash* hash, FILE* out);
    // The plain word hash; buckets do not use it, as message keys can be made to collide under it.
    static uint32_t HashString(const char* key);
};
