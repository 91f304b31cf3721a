#pragma once

// The run-time face of a filter database: opened read-only, it lemmatises a subject and a body,
// searches the stored samples, matches the terms, rates the category tree and lists the reached
// categories. A filter is used by one thread at a time; its arrays are reused between runs.

#include <stddef.h>
#include <stdint.h>

#include "FilterDatabase.h"
#include "FltTermsMatcher.h"
#include "TextLoading.h"
#include "WorkList.h"

constexpr uint32_t kContentFilterTag = 0xfe1215ec;

enum : uint32_t {
    FILTER_STATUS_OK = 0,
    FILTER_STATUS_INVALID = 1,
    FILTER_STATUS_SAMPLES = 2,
    FILTER_STATUS_NO_ENTRY = 3,
    FILTER_STATUS_NO_MEMORY = 5,
};

struct ContentFilter {
    const VEXAllocator* allocator;
    FilterDbOwner owner;
    uint32_t tag;
    FilterDatabase* database;
    uint64_t runCounter;
    WorkList* workList;
    SampleMatchList* sampleMatches;
    char* textBuffer;
    uint64_t textLength;
    uint64_t textCapacity;
    CategoryMatch* categoryResults;
    uint64_t categoryResultCount;
    uint64_t categoryResultCapacity;
    FoundTerm* foundTerms;
    FoundTermInfo* foundTermInfo;
    uint64_t foundTermCount;
    uint64_t foundTermCapacity;
    uint64_t runCycle;
    // The processor's input and output, kept so that steady runs allocate nothing for them.
    LingTextInput* input;
    LingResult* text;
};

// A null owner stands for filterdb_owner(nullptr).
ContentFilter* filter_open(const VEXAllocator* allocator, const FilterDbOwner* owner, const char* path);
ContentFilter* filter_open_fs(const VEXAllocator* allocator, const FilterDbOwner* owner, fstorage* storage);
// mergeMode 0 replaces the result's items, 2 keeps the higher weight, any other value adds.
// Null only when no record was given and none could be allocated.
ContentFilterResult* filter_process(ContentFilter* filter, const TextPart* subject, const TextPart* body,
                                    ContentFilterResult* result, int mergeMode);
int filter_close(ContentFilter* filter, void* unused = nullptr);
// The UTF-8 mode of the filter's processor; 0 when anything on the way is missing.
int filter_is_utf8(const ContentFilter* filter);
