#pragma once

// The filtration library as the content tree calls it: every call of the tree's seam goes to the
// library interface. The check options the tree hands on are the content filter of the pass.

#include "filter_calls.h"

class CFLibraryInterface;
class IContentEntity;
class LingTextInput;

// Loads the entity's subject and filtration body with their URL ranges (subject flag 1): 0, or 1
// when memory runs out.
int LoadEntity(LingTextInput* input, const IContentEntity* entity);

class ContentFilterCallsAdapter final : public ContentFilterCalls {
public:
    // The interface must outlive the adapter.
    explicit ContentFilterCallsAdapter(CFLibraryInterface* library) : library_(library) {}

    void FreeResult(void* result) override;
    void FreeWorkList(void* list) override;
    void FreeFoundTerms(void* terms) override;
    void FreeResultSet(void* set) override;

    void* NewResultList() override;
    void ClearResultList(void* list) override;
    void FreeResultList(void* list) override;
    bool ResultListEmpty(void* list) override;

    void* FilterText(void* options, const FilterTextRecord& header, const FilterTextRecord& body) override;
    int MergeCategoryResults(void* options, void* accumulator, int mode) override;
    void* GetFoundTerms(void* options) override;
    void* GetOptionsResultSet(void* options) override;
    void* CloneResultSet(void* set) override;

    void MarkAndSortSets(void* options, void* result_list) override;
    void DropUnmarkedTerms(void* work_list) override;
    void DropWeakTerms(void* work_list) override;
    void MarkAndSortTerms(void* options, void* work_list) override;
    void SortFoundTerms(void* found_terms) override;

private:
    CFLibraryInterface* library_;
};
