#pragma once

// The URL-masks store interface and what both stores share: the masks sections' reading, the
// raw mask texts with their offsets, and the category set of every black mask.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "um/bit_packed_array.h"
#include "um/category_set.h"
#include "um/input_stream.h"

namespace um::db::mask {

class URLMasksI {
public:
    // Compiles what was loaded into the read-only query surface; once, after the last load.
    virtual void Build() = 0;
    // Adds the count masks of one section; nothing when its size or count is 0.
    virtual void Load(const Section& section, const std::shared_ptr<InputStreamI>& stream) = 0;
    // Takes count category links from `links`, then loads the section.
    virtual void LoadWithLinks(const Section& section, const std::shared_ptr<InputStreamI>& stream,
                               CWSIInputIteratorI& links) = 0;
    virtual ~URLMasksI() = default;
};

// Section reading, texts, offsets and category sets of both stores. A store adds what it makes of
// each mask in AddMask. Loading or building after Build raises um::Error.
class MaskStore : public URLMasksI {
public:
    void Load(const Section& section, const std::shared_ptr<InputStreamI>& stream) override;
    void LoadWithLinks(const Section& section, const std::shared_ptr<InputStreamI>& stream,
                       CWSIInputIteratorI& links) override;

    size_t mask_count() const { return offsets_.size() - 1; }
    // The raw bytes of mask i as the base has them, escapes included.
    std::string_view mask_text(size_t i) const {
        return {text_.data() + offsets_[i], static_cast<size_t>(offsets_[i + 1] - offsets_[i])};
    }
    // After Build: the category-set index of mask i, or nullopt for none.
    std::optional<uint32_t> mask_category_set(size_t i) const {
        if (!category_sets_ || i >= category_sets_->count()) return std::nullopt;
        return category_sets_->Get(static_cast<uint32_t>(i));
    }
    const intl::BitPackedArray* mask_category_sets() const { return category_sets_.get(); }

protected:
    MaskStore();
    // Called for every mask after its text was appended, with its normalised symbols (maybe empty).
    virtual void AddMask(uint32_t index, const std::vector<int32_t>& symbols) = 0;
    // Shrinks the texts and packs the category links; the set store must be numbered.
    void BuildShared();
    // Refuses the work once the store was built.
    void CheckNotBuilt() const;
    bool built_ = false;

private:
    std::vector<char> text_;
    std::vector<uint64_t> offsets_;
    std::vector<intl::CategorySetRef> category_links_;
    std::unique_ptr<intl::BitPackedArray> category_sets_;
    std::vector<int32_t> symbols_;  // reused by every mask
};

}  // namespace um::db::mask
