/*
 * Reads zero-terminated masks from a stream section into one text buffer, each with its category
 * link. Load may run repeatedly before the build and continues the numbering of earlier masks.
 * LoadWithLinks queues the links, then calls Load, and BuildShared packs the links into set
 * numbers.
 */
#include "um/url_masks.h"

#include <cstring>

#include "um/error.h"
#include "um/mask_pattern.h"
#include "um/trace.h"

namespace um::db::mask {

MaskStore::MaskStore() : offsets_{0} {}

void MaskStore::CheckNotBuilt() const {
    if (built_) throw um::Error("url masks already built");
}

void MaskStore::Load(const Section& section, const std::shared_ptr<InputStreamI>& stream) {
    CheckNotBuilt();
    if (section.size == 0 || section.count == 0) return;
    std::vector<char> buffer(section.size);
    ReadExactly(*stream, section.offset, buffer.data(), section.size);
    const char* p = buffer.data();
    const char* const end = p + buffer.size();
    for (uint32_t i = 0; i < section.count; ++i) {
        const void* nul = p == end ? nullptr : std::memchr(p, 0, static_cast<size_t>(end - p));
        if (!nul) {
            TraceLine(kTraceWarning, "DB Load: Mask ", i, " is out of range!");
            throw db::Error(2);
        }
        const auto* stop = static_cast<const char*>(nul);
        text_.insert(text_.end(), p, stop);
        offsets_.push_back(text_.size());
        ParseMask(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(stop - p), symbols_);
        // offsets_ starts with a single 0 and gains one end per mask, so after the first mask its
        // size is 2 and the index is 0.
        AddMask(static_cast<uint32_t>(offsets_.size() - 2), symbols_);
        p = stop + 1;
    }
}

void MaskStore::LoadWithLinks(const Section& section, const std::shared_ptr<InputStreamI>& stream,
                              CWSIInputIteratorI& links) {
    CheckNotBuilt();
    if (section.size == 0 || section.count == 0) return;
    // Needed for the rollback: if the third of five masks has no terminator, two were added and
    // the last three links are dropped.
    const size_t masks_before = mask_count();
    const size_t links_before = category_links_.size();
    for (uint32_t i = 0; i < section.count; ++i) {
        category_links_.push_back(links.get());
        links.next();
    }
    try {
        Load(section, stream);
    } catch (...) {
        // Keep link i with mask i for the files that follow: drop the links of the masks not added.
        category_links_.resize(links_before + (mask_count() - masks_before));
        throw;
    }
}

void MaskStore::BuildShared() {
    text_.shrink_to_fit();
    offsets_.shrink_to_fit();
    if (!category_links_.empty()) {
        std::vector<uint32_t> values(category_links_.size());
        // Only the set number is kept, at the same index as the mask, so the link pointers can be
        // released.
        for (size_t i = 0; i < values.size(); ++i) values[i] = category_links_[i]->second;
        category_sets_ = intl::BitPackedArray::Pack(values);
        category_links_.clear();
        category_links_.shrink_to_fit();
    }
}

}  // namespace um::db::mask
