// The extractor's table of format processors: the one place that knows every format, so that the
// format libraries (HTML, PDF) can stand on the extractor's base without a loop.
#include <new>

#include "Extractor.h"
#include "HtmlExtractor.h"
#include "PdfExtractor.h"
#include "RtfExtractor.h"
#include "TextExtractors.h"
#include "WordExtractor.h"

// Stores the new processor as a bare pointer; from then on the table owns it and the destructor
// frees it.
template <class T, class... Args>
void TExtractor::Place(int index, Args&&... args) {
    table_[index] = AllocatedObject<T>::Make(allocator_, std::forward<Args>(args)...).release();
}

void TExtractor::Build() {
    // The constructor keeps only the low eight bits, so a request such as 0x100 arrives here as 0
    // and selects every format too.
    if (format_flags_ == 0) {
        format_flags_ = 0xFF;
    }
    const bool txt = (format_flags_ & TE_FORMAT_TXT) != 0;
    // Without plain text all other slots move down by one: HTML sits in slot 2 with it and in slot
    // 1 without it.
    const int base = txt ? 0 : -1;
    if (txt) {
        Place<TE_TXT>(0, allocator_, this, options_);
    }
    if ((format_flags_ & TE_FORMAT_HTML) != 0) {
        if (features_ != nullptr && features_->factory != nullptr) {
            // The new container is made before the old one is destroyed, so a throw here leaves
            // the holder as it was. The allocator is stored with the pointer because the next
            // replacement needs it for Destroy.
            AllocatedObject<Features::IHtmlFeatures> made = features_->factory->CreateHtmlFeatures(features_->allocator);
            AllocatedObject<Features::IHtmlFeatures>::Destroy(features_->html, features_->html_allocator);
            features_->html_allocator = made.allocator();
            features_->html = made.release();
        }
        Place<TE_HTML>(base + 2, allocator_, this, features_ != nullptr ? features_->html : nullptr,
                       TE_HTML::OptionsFrom(options_));
    }
    if ((format_flags_ & TE_FORMAT_RTF) != 0) {
        Place<TE_RTF>(base + 3, allocator_, this);
    }
    if ((format_flags_ & TE_FORMAT_MSWORD) != 0) {
        Place<TE_MSWord>(base + 5, allocator_, this);
    }
    // Unlike HTML, which accepts null features, PDF gets no processor without a features holder.
    if ((format_flags_ & TE_FORMAT_PDF) != 0 && features_ != nullptr) {
        Place<TE_PDF>(base + 6, allocator_, this, features_);
    }
    if ((format_flags_ & TE_FORMAT_ENRICHED) != 0) {
        Place<TE_ENRICHED>(base + 7, allocator_, this, options_);
    }
    // One past the highest usable slot, not the number of processors: ENRICHED is at 7 or 6, and
    // slots between may be empty.
    count_ = txt ? 8 : 7;
    for (int i = 0; i < count_; ++i) {
        // A processor that refuses its owner is removed, and Step then skips the empty slot.
        if (table_[i] != nullptr && table_[i]->SetOwner(this) != 0) {
            AllocatedObject<TExtractorProc>::Destroy(table_[i], table_[i]->GetAllocator());
            table_[i] = nullptr;
        }
    }
}

TExtractor* TExtractor::Create(const VEXAllocator* allocator, const dynamic_context_t* context, uint32_t options,
                               uint32_t format_flags, void* handler_context, FeaturesHolder* features) {
    void* block = VEXMalloc(allocator, sizeof(TExtractor));
    if (block == nullptr) {
        return nullptr;
    }
    TExtractor* extractor = nullptr;
    try {
        extractor = new (block) TExtractor(allocator, context, options, format_flags, handler_context, features);
        extractor->Build();
        return extractor;
    } catch (...) {
        // Still null if the constructor threw, in which case only the raw block is freed. If Build
        // threw, the destructor first releases the processors already placed.
        if (extractor != nullptr) {
            extractor->~TExtractor();
        }
        VEXFree(allocator, block);
        return nullptr;
    }
}
