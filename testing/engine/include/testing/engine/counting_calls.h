/*
 * Gives every filter call an inert answer and keeps two tallies: freed rises for a release of any
 * kind, cleared for each result list emptied. A test hands it to the tree and reads the tallies
 * afterwards.
 */
#pragma once

#include "filter_calls.h"

// Counts what the content tree frees and runs no filter.
class CountingCalls : public ContentFilterCalls {
public:
    void FreeResult(void*) override { ++freed; }
    void FreeWorkList(void*) override { ++freed; }
    void FreeFoundTerms(void*) override { ++freed; }
    void FreeResultSet(void*) override { ++freed; }
    // Each call returns the address of the same member, a non-null handle living as long as this
    // object, so FreeResultList has only to count.
    void* NewResultList() override { return &list; }
    void ClearResultList(void*) override { ++cleared; }
    void FreeResultList(void*) override { ++freed; }
    bool ResultListEmpty(void*) override { return true; }
    void* FilterText(void*, const FilterTextRecord&, const FilterTextRecord&) override { return nullptr; }
    int MergeCategoryResults(void*, void*, int) override { return 0; }
    void* GetFoundTerms(void*) override { return nullptr; }
    void* GetOptionsResultSet(void*) override { return nullptr; }
    void* CloneResultSet(void*) override { return nullptr; }
    void MarkAndSortSets(void*, void*) override {}
    void DropUnmarkedTerms(void*) override {}
    void DropWeakTerms(void*) override {}
    void MarkAndSortTerms(void*, void*) override {}
    void SortFoundTerms(void*) override {}
    int freed = 0;
    int cleared = 0;
    int list = 0;
};
