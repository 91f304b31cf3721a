#pragma once

// The content filter's per-category work list, the message's result list, and the operations on
// both: evaluation of the category tree, tidying and sorting, and the merge into the result.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"

// What the work list needs of one catalogue category.
struct CategoryFacts {
    uint16_t parent;   // 0 at the top level
    bool hidden;
    const char* name;  // never null for a known category
    uint32_t rellimit;
    uint32_t difflimit;
    uintptr_t user;    // 1-based work-list index while a filter is open, 0 unset
};

// The catalogue seen through its owner: facts returns false for an unknown id.
struct CatalogueView {
    const void* catalogue;
    bool (*facts)(const void* catalogue, uint16_t id, CategoryFacts* out);
};

struct WorkListEntry {
    uint16_t categoryId;
    int32_t relLimit;
    double diffRatio;
    uint32_t ownStrict;
    uint32_t treeStrict;
    double ownWeight;
    double ownSupplWeight;
    double treeSupplWeight;
    double treeWeight;
    double bestSimilarity;
    double ownSimilarity;
    int32_t ratePercent;
    uint32_t state;   // 0 untouched, 1 touched, 2 reached, 3 not reached
    uint32_t reason;  // 1 sample similarity, 2 strict term, 3 weight above rellimit
    const CatalogueView* stamp;
};

struct WorkList {
    WorkListEntry* entries;
    uint64_t count;
    uint64_t capacity;
    CatalogueView catalogue;
    const VEXAllocator* allocator;
};

struct ContentFilterResultItem {
    uint16_t categoryId;
    int32_t reason;
    double weight;
    uint32_t ratePercent;
    const CatalogueView* stamp;
};

struct ContentFilterResult {
    ContentFilterResultItem* items;
    uint64_t capacity;
    uint64_t count;
    uint32_t primaryLanguage;
    uint32_t secondaryLanguage;
    uint32_t status;
    const VEXAllocator* allocator;
};

double RelLimitFactor(uint32_t rellimit);
// The rate in percent of a weight against a rellimit, 0..95.
uint32_t RatePercent(double weight, uint32_t rellimit);

int work_list_free(WorkList* list);
WorkList* work_list_clone(const WorkList* list);
int work_list_reset(WorkList* list);
WorkListEntry* work_list_entry(WorkList* list, uint16_t category);

double EvaluateCategory(WorkList* list, uint16_t category, double carry);
// Tree order: a category before its descendants, siblings by name; unknown ids first.
int CategoryPathCompare(const CatalogueView* view, uint16_t a, uint16_t b);

uint64_t term_list_drop_unmarked(WorkList* list);
uint64_t term_list_drop_weak(WorkList* list);
void term_list_mark_and_sort(const CatalogueView* context, WorkList* list);
void term_set_list_mark_and_sort(const CatalogueView* context, ContentFilterResult* result);
struct SampleMatchList;
// The matches in the tree order of their categories.
void sample_match_list_stamp_and_sort(const CatalogueView* context, SampleMatchList* list);
// mode 0 replace, 1 sum, 2 maximum; 0, or -1 for a category missing from the catalogue or a list
// that cannot grow.
int result_merge_categories(WorkList* run, ContentFilterResult* result, int mode);
int result_apply_matched(WorkList* run, double value);
void filter_result_free(ContentFilterResult* result);
