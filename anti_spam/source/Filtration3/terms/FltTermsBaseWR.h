#pragma once

// Compiles terms into the word-id trie of the stored format: each term is lemmatised, checked
// against the terms already on its word path, stored and threaded into the index; a save
// prepares the base once (cross links, byte offsets) and writes its sections.

#include <cstdint>

#include "FltTermsArray.h"
#include "FltTermsBaseRO.h"
#include "LingPort.h"

#include "fstorage.h"

struct TermsBaseSaveOptions {
    uint32_t transfer;
    uint64_t alignment;
    uint32_t exportDenied;
    uint32_t unused;
    uint64_t bufferSize;
};

extern const uint8_t kTermsSkipTable[256];

class FltTermsBaseWR {
public:
    explicit FltTermsBaseWR(const VEXAllocator* allocator);
    ~FltTermsBaseWR() { Reset(); }
    FltTermsBaseWR(const FltTermsBaseWR&) = delete;
    FltTermsBaseWR& operator=(const FltTermsBaseWR&) = delete;

    int Init(void* handle, LingPort* processor);
    void Reset();
    int Add(const TermAttributes* attributes, const char* text);
    int PrepareSave(fstorage* storage, const TermsBaseSaveOptions* options);

    int LemmatizeTerm(uint8_t* term, const char* text, uint32_t* primary, uint32_t* last, uint64_t capacity);
    int AddToIndex(const uint32_t* words, uint64_t n, const uint8_t* term, uint64_t newTerm, int64_t* existing,
                   int* status);
    int AddNewTermRef(uint8_t* reference, uint64_t t);
    int ensure_is_index_ref(uint8_t* element);
    int Prepare(const TermsBaseSaveOptions* options);

    const VEXAllocator* allocator;
    LingPort* processor = nullptr;
    void* handle = nullptr;
    // Called when the last pending section write has run and the handle waits to close.
    void (*onWritesDone)(void* handle) = nullptr;
    bool closeWaiting = false;
    FltTermsArray roots;
    FltTermsArray m_index;
    FltTermsArray sets;
    FltTermsArray terms;
    uint64_t termsAdded = 0;
    const uint8_t* skipTable = nullptr;
    uint8_t* writeBuffer = nullptr;
    uint64_t writeBufferSize = 0;
    uint64_t alignment = 0;
    int32_t pendingWrites = 0;
    uint32_t status = 0;
    int reentrancy = 0;
    // Stored references hold 28-bit offsets; a section must end below this.
    uint64_t offsetLimit = uint64_t{1} << 28;

    static int on_write_roots(fstorage_stream_ops* ops, fstorage_stream* stream);
    static int on_write_index(fstorage_stream_ops* ops, fstorage_stream* stream);
    static int on_write_sets(fstorage_stream_ops* ops, fstorage_stream* stream);
    static int on_write_terms(fstorage_stream_ops* ops, fstorage_stream* stream);

private:
    struct Refusal {
        bool refuse;
        int status;
    };
    Refusal CompareTerms(const uint8_t* term, const uint32_t* words, uint64_t n, uint64_t stored) const;
    Refusal CheckDuplicates(uint32_t ref, const uint8_t* term, const uint32_t* words, uint64_t n) const;
    int64_t FindSameWords(uint32_t setRef, const uint8_t* term, const uint32_t* words, uint64_t n) const;
    bool SameWords(const uint32_t* words, uint64_t n, uint64_t stored) const;
    const uint8_t* StoredWords(uint64_t t, uint64_t* count) const;
    int StoreTerm(const uint8_t* term, const uint32_t* words, uint64_t n, int64_t existing, const char* message);
    int PrepareCrossRefs();
    int PrepareNode(uint64_t node, uint64_t from, uint64_t to, OffsetList* list);
    int SetCrossRef(uint8_t* element, uint8_t* crossElement);
    int PrepareData();
    int PrepareIndex(FltTermsArray& array, uint64_t n);
    int WriteSection(fstorage* storage, uint32_t id, int (*writer)(fstorage_stream_ops*, fstorage_stream*));
    int WriteWith(fstorage_stream* stream, const FltTermsArray& array, const char* name, bool terms);

    LingTextInput input_;
    LingResult result_;
};
