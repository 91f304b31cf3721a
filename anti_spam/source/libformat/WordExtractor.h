#pragma once

// Word documents of the FIB-based format: the FIB is found by scanning 128-byte blocks (directly
// at the start or inside a compound file) and the text is read as one run after it, delivered
// paragraph by paragraph in UTF-8.

#include "Extractor.h"
#include "SFILE.h"
#include "format_limits.h"

class TE_MSWord : public TExtractorProc {
public:
    TE_MSWord(const VEXAllocator* allocator, TExtractor* owner);

    int64_t GetFormat() override { return 32; }
    bool Detect() override;
    int16_t Parse() override;

    uint32_t FibFlags() const { return flags_; }
    uint64_t FibOffset() const { return fib_offset_; }

private:
    enum class Reader { kNoReader, kReader8, kReader16 };

    int Open();
    void ReadFib(const uint8_t* block);
    int ReadUnit();
    int16_t ReadText();
    void DeliverLine();

    uint16_t line_[kWordLineUnits];
    uint32_t read_ = 0;
    uint64_t fib_offset_ = 0;
    int32_t text_start_;
    int32_t text_length_;
    uint32_t key_;
    uint16_t nfib_;
    uint16_t product_;
    uint16_t language_;
    uint16_t charset_;
    uint32_t flags_;
    SFILE file_;
    Reader reader_ = Reader::kNoReader;
    size_t count_ = 0;
};
