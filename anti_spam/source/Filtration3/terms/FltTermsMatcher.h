#pragma once

// The state of one run of the terms matcher over a lemmatised text: the hits of the walk, the
// surviving terms and the score per category.

#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "FltTermsBaseRO.h"
#include "wobl/array.h"

struct CategoryCatalogue;

struct TermHit {
    const uint8_t* term;
    uint16_t where;
    uint64_t start;
    uint64_t end;
    uint64_t lastPosition;
    uint8_t rejected;
};

struct TermScore {
    const uint8_t* term;
    uint64_t occurrences;
    double score;
    uint64_t lastPosition;
    uint64_t length;
};

struct CategoryScore {
    double main;
    double supplementary;
    uint32_t strictCount;
    uint16_t categoryId;
};

struct CategoryMatch {
    uint32_t strictCount;
    double main;
    double supplementary;
    uint16_t categoryId;
};

struct FoundTermInfo {
    uint64_t wordCount;
    uint32_t primaryLanguage;
    uint32_t secondaryLanguage;
};

struct FoundTerm {
    TermAttributes attributes;
    char* text;
    uint64_t occurrences;
    double score;
    uint64_t lastPosition;
    uint64_t length;
    const VEXAllocator* allocator;
    size_t textCapacity;  // the room text has, so that an array filled again reuses it
};

double TextFactor(double words);
double LengthFactor(double words);
double OccurrenceFactor(double occurrences);

class FltTermsMatcher {
public:
    explicit FltTermsMatcher(const VEXAllocator* allocator)
        : allocator(allocator), hits(allocator), terms(allocator), categories(allocator), masks(allocator) {}

    void Reset();
    uint64_t CategoryCount() const { return static_cast<uint64_t>(categories.size()); }
    uint64_t GetCategories(CategoryMatch* out, uint64_t capacity) const;
    uint64_t FoundTermCount() const { return static_cast<uint64_t>(terms.size()); }
    int64_t GetFoundTerms(FoundTermInfo* summary, FoundTerm* out, uint64_t capacity);
    void LogFoundTerms(const char* tag) const;

    // The finishing step of a run, after the walk filled the hits.
    int Finish(const MatchText& text);

    const VEXAllocator* allocator;
    FltTermsBaseRO* base = nullptr;
    wobl::array<TermHit> hits;
    wobl::array<TermScore> terms;
    wobl::array<CategoryScore> categories;
    wobl::array<uint16_t> masks;  // zone mask per position, only when the text has URL zones
    uint64_t wordCount = 0;
    uint32_t primaryLanguage = 0;
    uint32_t secondaryLanguage = 0;
    const CategoryCatalogue* catalogue = nullptr;

private:
    bool Accept(const TermHit& hit, const MatchText& text) const;
    // 1 when related, 0 when not, or a negative error.
    int Related(uint16_t a, uint16_t b) const;
};
