#pragma once

// A URL-masks database: what every "UFDB" base file of a check factory adds, built once into the
// read-only structures the checkers search. Trust: base files come from outside; Load checks the
// header against the stream's size before any section sizes anything, and every section loader
// bounds its reads by its section. No lock: one thread loads and builds, then any number read.
//
// Load results: 0 loaded, 1 wrong magic or major version, 2 a failed check or a short read, 3 a
// failed read. A missing masks store raises db::Error 4 instead. A failed file keeps what it
// added. Load or Build after Build raises um::Error.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "um/category_links.h"
#include "um/category_set.h"
#include "um/cws_links.h"
#include "um/header.h"
#include "um/keyword_block.h"
#include "um/url_masks.h"

namespace um::db {

// Bits of Load's flags.
constexpr uint32_t kLoadUrls = 1;
constexpr uint32_t kLoadKeywords = 2;

class URLMasksDatabase {
public:
    URLMasksDatabase();
    ~URLMasksDatabase();
    URLMasksDatabase(const URLMasksDatabase&) = delete;
    URLMasksDatabase& operator=(const URLMasksDatabase&) = delete;

    // Two stores of one class, black first; the database owns them from now on.
    void AttachMasks(std::unique_ptr<mask::URLMasksI> black, std::unique_ptr<mask::URLMasksI> white);

    int Load(const std::shared_ptr<InputStreamI>& stream, uint32_t flags);
    // 0, or the code of a db::Error; std::out_of_range and um::OutOfRangeError pass through.
    int Build();

    // After Build.
    const intl::CWSLinks& black_url_hashes() const { return black_hashes_; }
    const intl::CWSLinks& white_url_hashes() const { return white_hashes_; }
    const mask::URLMasksI* black_masks() const { return black_masks_.get(); }
    const mask::URLMasksI* white_masks() const { return white_masks_.get(); }
    const intl::KeywordBlock& keywords() const { return keywords_; }
    const std::vector<intl::CategoryEntry>& category_entries() const { return category_entries_; }
    const std::vector<std::pair<uint32_t, uint32_t>>& category_ranges() const { return category_ranges_; }
    // The entries of a set index; none for an index outside the ranges (-1 among them).
    std::span<const intl::CategoryEntry> CategorySet(int64_t index) const;

    // For the link readers of the current file.
    intl::CategorySetRef CategorySetAtOffset(uint16_t offset) const { return offset_map_[offset]; }
    bool IsCategoryRecordStart(uint16_t offset) const { return offset < record_starts_.size() && record_starts_[offset]; }

private:
    void LoadFile(InputStreamI& stream, const std::shared_ptr<InputStreamI>& shared, uint32_t flags);
    void CheckHeader(const Header& header, uint32_t size) const;
    void LoadCategories(const Section& section, InputStreamI& stream);
    void IndexCategories(uint32_t count);
    void NumberCategorySets();
    void FlattenCategorySets();
    void ClearScratch();

    std::vector<intl::CategoryEntry> category_entries_;
    std::vector<std::pair<uint32_t, uint32_t>> category_ranges_;
    intl::CategorySetStore category_sets_;
    std::vector<intl::CategorySetRef> offset_map_;
    std::vector<bool> record_starts_;
    std::vector<uint8_t> categories_;
    intl::CWSLinks black_hashes_;
    intl::CWSLinks white_hashes_;
    std::unique_ptr<mask::URLMasksI> black_masks_;
    std::unique_ptr<mask::URLMasksI> white_masks_;
    intl::KeywordBlock keywords_;
    bool built_ = false;
};

}  // namespace um::db
