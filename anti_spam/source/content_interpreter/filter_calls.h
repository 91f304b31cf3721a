#pragma once

#include <cstdint>

struct UrlRangeRecord;

// One text handed to the content filter with its URL ranges.
struct FilterTextRecord {
    const char* text;
    uint64_t length;
    const UrlRangeRecord* ranges;
    uint64_t range_count;
};

// The operations of the filtration library that the content tree calls. The filtration library
// provides them; without it the tree keeps no accumulator and runs no filter. Options are the
// opaque check options of the current filter pass.
class ContentFilterCalls {
public:
    virtual ~ContentFilterCalls() = default;
    virtual void FreeResult(void* result) = 0;
    virtual void FreeWorkList(void* list) = 0;
    virtual void FreeFoundTerms(void* terms) = 0;
    virtual void FreeResultSet(void* set) = 0;

    // The accumulator of merged category results: a list made empty, emptied, freed.
    virtual void* NewResultList() = 0;
    virtual void ClearResultList(void* list) = 0;
    virtual void FreeResultList(void* list) = 0;
    virtual bool ResultListEmpty(void* list) = 0;

    // Null on failure; the run leaves its category results and found terms in the options.
    virtual void* FilterText(void* options, const FilterTextRecord& header, const FilterTextRecord& body) = 0;
    // 0, or -1.
    virtual int MergeCategoryResults(void* options, void* accumulator, int mode) = 0;
    virtual void* GetFoundTerms(void* options) = 0;
    // The result set of the options, null when they hold none.
    virtual void* GetOptionsResultSet(void* options) = 0;
    virtual void* CloneResultSet(void* set) = 0;

    virtual void MarkAndSortSets(void* options, void* result_list) = 0;
    virtual void DropUnmarkedTerms(void* work_list) = 0;
    virtual void DropWeakTerms(void* work_list) = 0;
    virtual void MarkAndSortTerms(void* options, void* work_list) = 0;
    virtual void SortFoundTerms(void* found_terms) = 0;
};
