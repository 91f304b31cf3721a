#pragma once

// Plain text (links marked on request) and text/enriched.

#include "Extractor.h"
#include "WordSplitter.h"

class TE_TXT : public TExtractorProc {
public:
    // Throws VEXErrorException (3) when the link automaton cannot be built.
    TE_TXT(const VEXAllocator* allocator, TExtractor* owner, uint32_t options);
    ~TE_TXT() override;

    int16_t Parse() override;
    // Replaces the owner's output text; a null text empties it and frees its buffer.
    virtual void SetText(const char* text, int64_t length);

    // Markup records of the owner at offset in its current output text.
    int AddMarkupOpen(uint16_t kind, uint64_t offset, uint16_t value);
    int AddMarkupClose(uint16_t kind, uint64_t offset, uint16_t value);

protected:
    uint32_t options_;
    WordSplitter splitter_;

private:
    void ConvertAndSet(const char* input, size_t n);
};

class TE_ENRICHED : public TE_TXT {
public:
    using TE_TXT::TE_TXT;
    // Turns text/enriched into plain text before it becomes the output.
    void SetText(const char* text, int64_t length) override;
};
