/*
 * Collects hashes from one or more files and makes them searchable. Load appends raw hashes and
 * AppendLink adds their category sets in the same order, so position i of both lists belongs
 * together until Build sorts them as pairs. Build replaces the set pointers with packed indices,
 * and Find then searches the sorted hashes.
 */
#include "um/cws_links.h"

#include <algorithm>
#include <bit>
#include <cassert>

#include "um/database.h"

namespace um::intl {

static_assert(std::endian::native == std::endian::little, "hashes are read in place as little-endian");

CategorySetRef CWSLinks::CWSIInputIterator::get() {
    return database_->CategorySetAtOffset(static_cast<uint16_t>(cursor_[0] | cursor_[1] << 8));
}

void CWSLinks::Load(const db::Section& section, db::InputStreamI& stream) {
    const uint32_t count = section.size / 8;
    if (count == 0) return;
    const size_t before = hashes_.size();
    hashes_.resize(before + count);
    try {
        db::ReadExactly(stream, section.offset, hashes_.data() + before, count * 8);
    } catch (...) {
        // Without this, leftover entries would shift later hashes against their links.
        hashes_.resize(before);
        throw;
    }
}

void CWSLinks::Build() {
    // A list loaded without links, as the database does for white URLs, is only sorted; Find then
    // answers -1 for a hash it holds.
    if (pending_links_.empty()) {
        std::sort(hashes_.begin(), hashes_.end());
        return;
    }
    assert(pending_links_.size() == hashes_.size());
    std::vector<std::pair<uint64_t, uint32_t>> pairs(hashes_.size());
    // Reads the number out of the stored set, so the sets must be numbered already and not yet
    // flattened.
    for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = {hashes_[i], pending_links_[i]->second};
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint32_t> indices(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        hashes_[i] = pairs[i].first;
        indices[i] = pairs[i].second;
    }
    packed_index_ = BitPackedArray::Pack(indices);
    pending_links_.clear();
    pending_links_.shrink_to_fit();
}

std::optional<int32_t> CWSLinks::Find(uint64_t hash) const {
    // The first entry not below the hash; its position is also the element number in the packed
    // indices.
    const auto it = std::lower_bound(hashes_.begin(), hashes_.end(), hash);
    if (it == hashes_.end() || *it != hash) return std::nullopt;
    const auto p = static_cast<uint32_t>(it - hashes_.begin());
    if (packed_index_ && p < packed_index_->count()) return static_cast<int32_t>(packed_index_->Get(p));
    return -1;
}

}  // namespace um::intl
