#pragma once

// PDF content gives no text: the extractor opens the document through the features factory and
// leaves its features (links, images) in the caller's holder.

#include "Extractor.h"

class TE_PDF : public TExtractorProc {
public:
    TE_PDF(const VEXAllocator* allocator, TExtractor* owner, FeaturesHolder* features)
        : TExtractorProc(allocator, owner), features_(features) {}

    int64_t GetFormat() override { return 64; }
    bool Detect() override;
    int16_t Parse() override;

private:
    FeaturesHolder* features_;
};
