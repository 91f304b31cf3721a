#pragma once

// The linguistic processor as the filtration library calls it. Every processor (the real one
// and the test lemmatiser) fits behind this one narrow face, so nothing here depends on the
// processor's internals; LingResult is the lemmatised text the library reads.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "TextLoading.h"
#include "wobl/array.h"

typedef struct fstorage fstorage;

struct LingWord {
    uint64_t firstLemma;
    uint16_t lemmaCount;
    uint16_t flags;
};

struct LingRegion {
    uint16_t type;  // TEXT_SPAN_*
    uint64_t firstWord;
    uint64_t wordCount;
};

class LingResult {
public:
    explicit LingResult(const VEXAllocator* allocator) : words(allocator), lemmas(allocator), regions(allocator) {}
    // Keeps the arrays' room, so that a result used for text after text stops allocating.
    void Clear() {
        words.Resize(0);
        lemmas.Resize(0);
        regions.Resize(0);
        primaryLanguage = 0;
        secondaryLanguage = 0;
    }
    uint64_t WordCount() const { return static_cast<uint64_t>(words.size()); }
    // 0xFFFFFFFF for a word or lemma out of range.
    uint32_t GetLemma(uint64_t word, uint64_t n) const {
        if (word >= WordCount()) {
            return 0xFFFFFFFFu;
        }
        const LingWord& w = words.data()[word];
        if (n >= w.lemmaCount || w.firstLemma + n >= static_cast<uint64_t>(lemmas.size())) {
            return 0xFFFFFFFFu;
        }
        return lemmas.data()[w.firstLemma + n];
    }
    int64_t GetLemmaCount(uint64_t word) const {
        return word < WordCount() ? static_cast<int64_t>(words.data()[word].lemmaCount) : -1;
    }

    wobl::array<LingWord> words;
    wobl::array<uint32_t> lemmas;
    wobl::array<LingRegion> regions;
    uint32_t primaryLanguage = 0;
    uint32_t secondaryLanguage = 0;
};

enum : uint32_t {
    LINGPORT_UTF8 = 0x4000,
    LINGPORT_CJK = 0x10000,
};

class LingPort {
public:
    virtual ~LingPort() = default;

    virtual uint32_t GetFlags() const = 0;
    virtual uint32_t SetFlags(uint32_t flags) = 0;  // the old word
    uint32_t AddFlags(uint32_t bits) { return SetFlags(GetFlags() | bits); }
    void ClearFlags(uint32_t bits) { SetFlags(GetFlags() & ~bits); }
    bool IsUtf8Mode() const { return (GetFlags() & LINGPORT_UTF8) != 0; }
    virtual void SetMaxWords(uint64_t count) = 0;

    // Mode 1: an empty processor for every supported language.
    virtual int Create(uint32_t settingA, uint32_t settingB, bool utf8, bool cjk) = 0;
    // Modes 2 read-only, 3 for update, 4 shared; -22 for a null storage.
    virtual int Open(int mode, fstorage* storage) = 0;
    virtual int Save(fstorage* storage, bool compact, bool usedOnly) = 0;
    virtual void SetLanguagesUsed(bool used) = 0;
    virtual void Close() = 0;

    // 0, or non-zero on failure.
    virtual int Process(const LingTextInput& input, LingResult* result, uint32_t flags) = 0;
    // Length of the text (written with a terminator, cut to the buffer); 0 for ids 0 and all ones.
    virtual int LemmaText(uint32_t id, char* buffer, size_t size) = 0;
    virtual int LemmatizeWord(uint32_t* ids, size_t max, const char* text, size_t length) = 0;
    virtual int LookupWordIds(int kind, uint32_t* ids, size_t max, const char* text, size_t length) = 0;
    virtual int LemmaDictionaryType(uint32_t id) = 0;
    // The lemma kind (top four bits as a small number) of the language's dictionary.
    virtual int DictionaryKindOf(uint32_t lcid) = 0;
};

// What a database's creator hands down to make its processor: the maker and its environment.
struct LingEnvironment {
    LingPort* (*make)(const VEXAllocator* allocator, const void* environment);
    void (*destroy)(const VEXAllocator* allocator, LingPort* port);
    const void* environment;
};

// Restores a processor's options word when it goes out of scope.
class LingFlagsGuard {
public:
    explicit LingFlagsGuard(LingPort* port) : port_(port), saved_(port->GetFlags()) {}
    ~LingFlagsGuard() { port_->SetFlags(saved_); }
    LingFlagsGuard(const LingFlagsGuard&) = delete;
    LingFlagsGuard& operator=(const LingFlagsGuard&) = delete;

private:
    LingPort* port_;
    uint32_t saved_;
};
