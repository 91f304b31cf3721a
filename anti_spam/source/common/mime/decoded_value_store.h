#pragma once
#include <cstdint>
#include <cstdio>

#include "mime_sys.h"

// Decoded header and parameter values, one block each, at offsets that are multiples of 4:
// text length, word count n, n x (offset, length), n charset names, then the text itself.
class DecodedValueStore {
public:
    explicit DecodedValueStore(const VEXAllocator* allocator);
    ~DecodedValueStore();
    DecodedValueStore(const DecodedValueStore&) = delete;
    DecodedValueStore& operator=(const DecodedValueStore&) = delete;

    int Add(const char* bytes, int32_t length, const char* charset, bool open);
    bool Get(int block, const char** text, int32_t* length, const int32_t** words) const;
    void RemoveLast();
    void Clear();
    void Dump(FILE* file) const;
    int Count() const { return count_; }
    const VEXAllocator* Allocator() const { return allocator_; }

    // Collects the stretches of one value and writes its block once, so that a value of many words
    // costs what its bytes cost (inserting word by word would move the text each time).
    class Builder {
    public:
        explicit Builder(const VEXAllocator* allocator) : allocator_(allocator) {}
        ~Builder();
        Builder(const Builder&) = delete;
        Builder& operator=(const Builder&) = delete;
        bool AddPlain(const char* bytes, int32_t length);
        bool AddWord(const char* bytes, int32_t length, const char* charset);
        bool AddBlanks(int32_t count);
        int32_t WordCount() const { return word_count_; }
        void Reset();

    private:
        friend class DecodedValueStore;
        bool Reserve(char*& data, int64_t& capacity, int64_t needed);
        const VEXAllocator* allocator_;
        char* text_ = nullptr;
        int64_t text_length_ = 0, text_capacity_ = 0;
        int32_t* words_ = nullptr;  // offset, length pairs
        int64_t words_capacity_ = 0;  // in bytes
        int32_t word_count_ = 0;
        char* names_ = nullptr;
        int64_t names_length_ = 0, names_capacity_ = 0;
        bool failed_ = false;
    };
    // Writes the builder's value as a new block; the number of blocks, 0 when memory runs out.
    int AddBuilt(const Builder& builder);

private:
    bool Allocate();
    int32_t BlockEnd(int block) const;
    bool Grow(int64_t needed);
    bool GrowOffsets();

    const VEXAllocator* allocator_;
    char* buffer_ = nullptr;
    int32_t capacity_ = 0;
    int32_t* offsets_ = nullptr;
    int32_t count_ = 0;
    int32_t offsets_capacity_ = 0;
};

// Walks the encoded words of one decoded value. Owns nothing.
class DecWordsIterator {
public:
    DecWordsIterator() = default;
    virtual ~DecWordsIterator() = default;
    virtual int Count() const;
    virtual int First(int32_t* length, const char** charset);
    virtual int Next(int32_t* length, const char** charset);
    virtual void Attach(const int32_t* words);

private:
    int32_t index_ = 0;
    const int32_t* words_ = nullptr;
    const char* name_ = nullptr;  // charset name of word index_, when name_index_ == index_
    int32_t name_index_ = -1;
};
