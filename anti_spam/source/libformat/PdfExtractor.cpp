/*
 * Recognises a PDF by its first bytes and has the features factory open the unread content. The
 * features object it returns replaces the one in the shared holder.
 */
#include "PdfExtractor.h"

#include <cstring>
#include <new>

bool TE_PDF::Detect() {
    if (owner_ == nullptr || owner_->BufferBegin() == nullptr || owner_->BufferEnd() == nullptr) {
        return false;
    }
    const size_t size = static_cast<size_t>(owner_->BufferEnd() - owner_->BufferBegin());
    // The size test comes first so that the five compared bytes exist.
    return size > 4 && std::memcmp(owner_->BufferBegin(), "%PDF-", 5) == 0;
}

int16_t TE_PDF::Parse() {
    if (owner_ == nullptr || !owner_->HasBuffer()) {
        return TE_NO_OWNER;
    }
    if (owner_->GetResult() == TE_END_OF_DOCUMENT || owner_->GetResult() == TE_STOP) {
        return owner_->GetResult();
    }
    if (features_ == nullptr || features_->factory == nullptr) {
        return 0;
    }
    try {
        std::unique_ptr<Features::IPdfFeatures> pdf =
            features_->factory->CreatePdfFeatures(owner_->Position(), owner_->GetRemaining());
        // Reached only after creation succeeded, so a throw keeps the earlier features. The holder
        // owns a raw pointer, hence the delete before the new object is released into it.
        delete features_->pdf;
        features_->pdf = pdf.release();
    } catch (const std::bad_alloc&) {
        return TE_NO_MEMORY;
    } catch (...) {
        // A document the PDF library cannot open leaves the holder as it was.
    }
    return 0;
}
