#pragma once

// The records that carry a text into the linguistic processor (LingProcBuffers) and its
// lemmatised words out of it (LingProcResult), with the growable id and word arrays and the
// fixed-size word cache of the result.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "DIdavo/VEXAllocator.h"
#include "wobl/array.h"

struct LingProcToken {
    const char* start;
    uint64_t offset;  // in the text, all strings taken as one
    uint16_t length;
    uint16_t flags;
};

struct __attribute__((packed)) LingProcMark {
    int32_t id;
    uint64_t start;
    uint64_t length;
};

struct __attribute__((packed)) LingProcMarkRange {
    int32_t mark_id;
    uint64_t first_word;
    uint64_t word_count;
};

struct LingProcWord {
    uint64_t first_lemma;
    uint16_t lemma_count;
    uint16_t flags;
};

// A string record as placed in the chunk store; records are unaligned, so read them through this.
struct LingProcString {
    uint64_t length;
    const char* bytes;
};

class LingProcBuffers {
public:
    explicit LingProcBuffers(const VEXAllocator* allocator, uint64_t block_size = 0);
    ~LingProcBuffers();
    LingProcBuffers(const LingProcBuffers&) = delete;
    LingProcBuffers& operator=(const LingProcBuffers&) = delete;

    void Clear();
    // A record for n bytes: referencing `bytes`, or with room for a copy of n bytes and a NUL
    // after it when `bytes` is null. Null when it cannot be placed.
    uint8_t* AllocString(const char* bytes, uint64_t n);
    // n of all ones: up to the NUL. 0 or -12.
    int AddString(const char* bytes, uint64_t n, bool copy);
    int SetText(const char* bytes, uint64_t n, bool copy);
    // 0 or -12.
    int AddMark(int32_t id, uint64_t start, uint64_t length);

    int64_t StringCount() const { return strings.size(); }
    LingProcString String(int64_t i) const {
        LingProcString s;
        std::memcpy(&s, strings.data()[i], sizeof s);
        return s;
    }
    // The checked accessor of the processor: an index out of range is logged, not refused.
    const LingProcToken& Token(int64_t i) const;

    wobl::array<uint8_t*> strings;
    wobl::array<LingProcToken> tokens;
    wobl::array<LingProcMark> marks;

    struct Block {
        Block* next;
        uint64_t capacity;
        uint64_t used;
        const VEXAllocator* allocator;
    };
    Block* blocks = nullptr;
    uint64_t block_size;
    const VEXAllocator* allocator;
    uint64_t total_capacity = 0;

    int32_t language1 = 0;
    int32_t language2 = 0;
    uint8_t tokenised = 0;
    uint8_t detected = 0;
    uint64_t text_limit = 0;
};

// Items of a fixed size in one block that grows in whole steps and is freed on clearing only
// past the keep limit.
class CLingProcArray {
public:
    CLingProcArray(const VEXAllocator* allocator, uint64_t item_size, uint64_t growth_step, uint64_t keep_limit)
        : allocator_(allocator), item_size_(item_size), growth_step_(growth_step), keep_limit_(keep_limit) {}
    virtual ~CLingProcArray() { Free(); }
    CLingProcArray(const CLingProcArray&) = delete;
    CLingProcArray& operator=(const CLingProcArray&) = delete;

    void* At(uint64_t i) const { return items_ + i * item_size_; }
    uint64_t Count() const { return count_; }
    uint64_t Capacity() const { return capacity_; }
    uint64_t FreeRoom() const { return capacity_ - count_; }
    // Room for n items after the count; null when the storage cannot grow (then unchanged).
    void* Reserve(uint64_t n);
    int Commit(uint64_t n);
    void Clear();
    void Free();

private:
    const VEXAllocator* allocator_;
    uint8_t* items_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t count_ = 0;
    uint64_t item_size_;
    uint64_t growth_step_;
    uint64_t keep_limit_;
};

// Token bytes to a word index; one entry per slot, no chaining: a taken slot keeps its first key.
// Keys are not copied.
class ByteKeyHash {
public:
    ByteKeyHash() = default;
    ~ByteKeyHash() { Free(); }
    ByteKeyHash(const ByteKeyHash&) = delete;
    ByteKeyHash& operator=(const ByteKeyHash&) = delete;

    void Init(const VEXAllocator* allocator, uint64_t bytes);
    void Insert(const char* key, uint64_t length, uint64_t value);
    int64_t Find(const char* key, uint64_t length) const;
    void Clear();
    void Free();
    bool Enabled() const { return slots_ != nullptr; }

private:
    struct Slot {
        const char* key;
        uint64_t length;
        uint64_t value;
    };
    uint64_t SlotOf(const char* key, uint64_t length) const;

    const VEXAllocator* allocator_ = nullptr;
    Slot* slots_ = nullptr;
    uint64_t count_ = 0;
};

class LingProcResult {
public:
    // The filtration library's sizes: ids grow by 4096 and are kept up to 20480, words by 2048
    // up to 10240; no cache.
    explicit LingProcResult(const VEXAllocator* allocator, uint64_t id_step = 4096, uint64_t id_keep = 20480,
                            uint64_t word_step = 2048, uint64_t word_keep = 10240, uint64_t cache_bytes = 0);

    void Reset();
    uint32_t GetLemma(uint64_t word, uint64_t n) const;
    uint32_t GetLemmaCount(uint64_t word) const;
    uint64_t WordCount() const { return words.Count(); }
    const LingProcWord& Word(uint64_t i) const { return *static_cast<const LingProcWord*>(words.At(i)); }

    const VEXAllocator* allocator;
    CLingProcArray ids;
    CLingProcArray words;
    ByteKeyHash cache;
    wobl::array<LingProcMarkRange> mark_ranges;
    int32_t language1 = 0;
    int32_t language2 = 0;
};

// Growth of a wobl array for the linguistic code: -12 on any failure, the array's error
// indication logged for a failure other than memory.
int LingGrowFailure(int code);
