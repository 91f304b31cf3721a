#pragma once

// The samples of a filter database: a record per sample and an inverted index from lemma ids to
// (sample, count) postings, with the signatures of texts and the cosine search over the samples.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "LingPort.h"
#include "StopList.h"
#include "BaseLayout.h"

typedef struct fstorage fstorage;
struct CFLingProc;
struct CategoryIdMap;

struct SigDbConfig {
    uint32_t flags;
    uint32_t minWords;
    uint32_t featureHalf;
    uint32_t reserved;
    double power;
    double shareFactor;
    double spare;
    double wordTolerance;
    double distinctTolerance;
    uint32_t junkRules;
};

struct SignatureFeature {
    uint32_t id;
    uint64_t count;
};

struct SampleSignature {
    uint64_t wordCount;
    uint64_t distinctCount;
    uint64_t wildcards;
    uint32_t primaryLanguage;
    uint32_t secondaryLanguage;
    double norm;
    uint64_t numberFeatureCount;
    SignatureFeature* numberFeatures;
    uint64_t lemmaFeatureCount;
    SignatureFeature* lemmaFeatures;
};

struct SampleRecord {
    uint64_t wordCount;
    uint64_t distinctCount;
    uint64_t wildcards;
    uint64_t categoryId;
    double norm;
    uint8_t key[16];
    uint32_t primaryLanguage;
    uint32_t secondaryLanguage;
};

struct Posting {
    uint64_t sample;
    uint64_t count;
};

struct CollectedLemma {
    uint32_t id;
    uint64_t count;
    uint64_t firstWord;
};

struct SampleMatch {
    uint64_t categoryId;
    double similarity;
    uint64_t sample;
    const uint8_t* key;
};

struct SampleMatchList {
    uint64_t capacity;
    uint64_t count;
    SampleMatch* items;
    const VEXAllocator* allocator;
};

struct WildcardCounter {
    int32_t position = -1;
    uint64_t total = 0;
    void Reset() {
        position = -1;
        total = 0;
    }
    void Feed(uint32_t id);
    uint64_t Total() const { return total; }
};

// Postings of one lemma added since opening, kept sorted by sample number.
struct AddedKey {
    uint32_t id;
    Posting* postings;
    uint64_t count;
    uint64_t capacity;
};

struct SignatureDatabase {
    const VEXAllocator* allocator;
    const dynamic_context_t* owner;
    int32_t mode;
    SigDbConfig config;
    LingPort* processor;
    StopList* stopList;
    // The added index, sorted by key.
    AddedKey* added;
    uint64_t addedCount;
    uint64_t addedCapacity;
    uint64_t addedSamples;
    // Loaded keys (20-byte little-endian entries) and postings (16-byte), mapped or owned.
    const uint8_t* keys;
    uint64_t keyCount;
    uint8_t* ownedKeys;
    const uint8_t* postings;
    uint64_t postingCount;
    uint8_t* ownedPostings;
    // Sample records as 64-byte little-endian entries, mapped or owned (capacity 0 when mapped).
    const uint8_t* samples;
    uint64_t sampleCount;
    uint8_t* ownedSamples;
    uint64_t sampleCapacity;
    CollectedLemma* collected;
    uint64_t collectedCapacity;
    // Search scratch, per sample: only the samples a search touches are copied and reset, found
    // by their stamp.
    struct SearchSlot {
        uint32_t stamp;
        double dot;
        SampleRecord copy;
    }* slots;
    uint64_t slotCapacity;
    uint32_t stamp;
    uint64_t* touched;
    uint64_t* wildcardSamples;
    uint64_t wildcardCount;
    uint64_t wildcardsFor;  // the sample count the wildcard list was made for; all ones: none
    char text[512];
};

void sigdb_config_default(SigDbConfig* config);
SignatureDatabase* sigdb_create(const VEXAllocator* allocator, const dynamic_context_t* owner,
                                const SigDbConfig* config, CFLingProc* processor);
SignatureDatabase* sigdb_open(const VEXAllocator* allocator, const dynamic_context_t* owner, fstorage* storage,
                              int mode, CFLingProc* processor);
int sigdb_save(SignatureDatabase* db, fstorage* storage, int compact);
int sigdb_free(SignatureDatabase* db);
int sigdb_add_sample(SignatureDatabase* db, const SampleSignature* signature, uint64_t categoryId,
                     const uint8_t* key, uint64_t* sampleNumber);
int sigdb_merge(SignatureDatabase* destination, SignatureDatabase* source, const CategoryIdMap* map);
SampleRecord sigdb_sample(const SignatureDatabase* db, uint64_t n);

SampleSignature* sigdb_make_signature(SignatureDatabase* db, const LingResult* text, uint32_t flags);
void sigdb_free_signature(const VEXAllocator* allocator, SampleSignature* signature);
SampleMatchList* sigdb_find_similar(SignatureDatabase* db, const SampleSignature* signature, SampleMatchList* list);
SampleMatchList* sample_match_list_clone(const SampleMatchList* list);
int sample_match_list_free(SampleMatchList* list);
int sigdb_collect_lemmas(SignatureDatabase* db, CollectedLemma* scratch, const LingResult* text, uint64_t* kept,
                         uint64_t* considered, uint64_t* wildcards);
int sigdb_rank_lemmas(SignatureDatabase* db, CollectedLemma* scratch, const LingResult* text, uint64_t kept,
                      uint64_t* numberDistinct, uint64_t* numberTotal, uint64_t* lastIndex);
int IsJunkWord(uint32_t rules, const char* text, int64_t length, int lastSubjectWord);

// Every posting as (sample, lemma, count), for the document export.
struct SampleLemma {
    uint64_t sample;
    uint32_t lemma;
    uint64_t count;
};

struct SampleLemmaList {
    SampleLemma* items;
    uint64_t count;
    uint64_t capacity;
    const VEXAllocator* allocator;
    SignatureDatabase* db;
};

SampleLemmaList* sigdb_sample_list(SignatureDatabase* db);
int sigdb_sample_list_free(SampleLemmaList* list);

class SampleIterator {
public:
    // Returns the count written, anything else for a failure.
    using Writer = int64_t (*)(void* sink, const char* bytes, size_t length);

    static SampleIterator* Create(SampleLemmaList* list);
    static void Free(SampleIterator* iterator);
    int Next();
    uint64_t Category() const;
    uint32_t PrimaryLanguage() const;
    uint32_t SecondaryLanguage() const;
    const uint8_t* Key() const;
    int WriteText(Writer writer, void* sink);

private:
    SampleLemmaList* list_;
    uint64_t sample_;
    uint64_t triple_;
};
