#pragma once

// The read-only view of a compiled terms base: six sections of a database storage used in
// place. A base comes from outside (updates), so every object, count, reference and link is
// checked once when it is opened; walks afterwards trust what was checked.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "LingPort.h"
#include "BaseLayout.h"

typedef struct fstorage fstorage;
class FltTermsMatcher;

enum : uint32_t {
    TERMS_MAGIC = 0x67AD01B5,
    TIDX_KIND_MASK = 0x70000000,
    TIDX_VALUE_MASK = 0x0FFFFFFF,
    TIDX_INDEX = 0x10000000,
    TIDX_TERM = 0x20000000,
    TIDX_SET = 0x40000000,
    TERM_ID_MASK = 0x00FFFFFF,
    TERM_SINGLE_LEMMA = 0x10000000,
    TERM_SECOND_VARIANT = 0x20000000,
    TERM_LINKED = 0x40000000,
    TERM_FLAG_CAPS = 0x0007,
    TERM_FLAG_MORPH = 0x0030,
    TERM_FLAG_WHERE = 0x0F00,
    TERM_FLAG_STRICT = 0x1000,
    TERM_FLAG_SUPPL = 0x2000,
};

inline uint32_t tidx_ref_value(uint32_t ref) { return ref & TIDX_VALUE_MASK; }
inline uint32_t tidx_ref_kind(uint32_t ref) { return ref & TIDX_KIND_MASK; }
inline bool tidx_is_final_ref(uint32_t ref) {
    return tidx_ref_kind(ref) == TIDX_TERM || tidx_ref_kind(ref) == TIDX_SET;
}

struct TermAttributes {
    uint16_t category;
    uint16_t flags;
    uint16_t language;
    uint8_t presence;
    uint8_t weight;
};
static_assert(sizeof(TermAttributes) == 8);

struct TermsBaseHeader {
    uint32_t magic;
    uint32_t version[4];
    uint8_t transfer;
    uint8_t exportDenied;
    uint64_t alignment;
    uint64_t roots[16];
    uint64_t indexCount;
    uint64_t setCount;
    uint64_t termCount;
    uint64_t termsAdded;

    static constexpr size_t kSize = 192;
    void Read(const uint8_t* bytes);
    void Write(uint8_t* bytes) const;
};

struct MatchText {
    const LingResult* text;
    uint64_t wordCount;
    uint64_t counted;
    uint32_t primaryLanguage;
    uint32_t secondaryLanguage;
    uint8_t ruWithEn;
    uint8_t enWithRu;
    uint32_t primaryKind;
    uint32_t secondaryKind;
    uint64_t subjectStart, subjectEnd;
    uint64_t bodyStart, bodyEnd;
};

// The words of a term as the enumeration passes them when asked.
struct TermWordList {
    const uint8_t* words;  // little-endian u32 ids
    uint64_t count;
};

using TermsEnumCallback = int (*)(const TermAttributes* attributes, const char* text, void* context);

class FltTermsBaseRO {
public:
    FltTermsBaseRO(const VEXAllocator* allocator) : allocator(allocator) { Reset(); }

    void Reset();
    int Open(LingPort* processor, fstorage* storage);
    int EnumTerms(TermsEnumCallback callback, void* user, bool checkExport, bool passWords);
    void DumpInfo(bool dumpIndexes, bool dumpTerms);
    void DumpIndex(const uint8_t* index);
    int Match(FltTermsMatcher* matcher, const LingResult* text);

    // Term text of a term object in the normal form: its words' texts joined by blanks.
    int TermText(char** text, size_t* capacity, const uint8_t* term);
    int WordText(uint32_t id, char* buffer, size_t size);
    int PrepareText(const LingResult* text, MatchText* out);
    void WordIdsAt(const MatchText& text, uint64_t word, uint32_t* primary, uint32_t* secondary,
                   uint32_t* main) const;
    uint32_t FirstLemma(const MatchText& text, uint64_t word) const { return text.text->GetLemma(word, 0); }

    // The element of an index object holding the word id; null when absent (then *position is
    // the insertion point).
    static const uint8_t* FindInIndex(const uint8_t* index, uint32_t id, uint64_t* position);
    uint64_t TermWordCount(const uint8_t* term) const;
    const uint8_t* TermWords(const uint8_t* term) const;
    bool IsSkipped(uint32_t id) const {
        return id >= 0x10000000u && id <= 0x1FFFFFFFu && (id & 0xFFFF) <= 255 && (skipTable[id & 0xFF] & 1) != 0;
    }
    const uint8_t* Root(uint32_t n) const { return roots + header.roots[n]; }

    const VEXAllocator* allocator;
    LingPort* processor;
    TermsBaseHeader header;
    const uint8_t* roots;
    const uint8_t* index;
    const uint8_t* sets;
    const uint8_t* terms;
    uint64_t rootsSize, indexSize, setsSize, termsSize;
    const uint8_t* skipTable;
    uint32_t state;
    int reentrancy;

private:
    int Validate();
    int ValidateTransfer();
};
