#pragma once

// The operations of the filtration library that the content tree calls on its per-part results.
// The filtration library provides them; without it the tree runs no filter and frees nothing.
class ContentFilterCalls {
public:
    virtual ~ContentFilterCalls() = default;
    virtual void FreeResult(void* result) = 0;
    virtual void FreeWorkList(void* list) = 0;
    virtual void FreeFoundTerms(void* terms) = 0;
    virtual void FreeResultSet(void* set) = 0;
};
