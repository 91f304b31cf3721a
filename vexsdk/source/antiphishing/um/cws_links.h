#pragma once

// A set of 64-bit URL hashes, sorted at Build, with the category-set index of each hash packed to
// the fewest bits that hold the largest one. Lookups are lower-bound bisections.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "um/bit_packed_array.h"
#include "um/category_set.h"
#include "um/input_stream.h"

namespace um::db {
class URLMasksDatabase;
}

namespace um::intl {

class CWSLinks {
public:
    // Reads links of the current file at a cursor into its links buffer.
    class CWSIInputIterator : public db::CWSIInputIteratorI {
    public:
        CWSIInputIterator(const db::URLMasksDatabase& database, const uint8_t* cursor)
            : database_(&database), cursor_(cursor) {}
        CategorySetRef get() override;
        CWSIInputIterator& next() override {
            cursor_ += 2;
            return *this;
        }

    private:
        const db::URLMasksDatabase* database_;
        const uint8_t* cursor_;
    };

    // Appends the whole hashes of one section; a size that is not a multiple of 8 leaves its last
    // bytes unread. A failed read takes back what it appended.
    void Load(const db::Section& section, db::InputStreamI& stream);
    // One per appended hash, in file order, for the sets that go with them.
    void AppendLink(CategorySetRef set) { pending_links_.push_back(set); }
    // Sorts the hashes (with their links) and packs the links' set indices; the set store must be
    // numbered. Throws std::out_of_range when an index needs more than 31 bits.
    void Build();

    // After Build: nullopt when the hash is absent, else its set index or -1 for none.
    std::optional<int32_t> Find(uint64_t hash) const;

    const std::vector<uint64_t>& hashes() const { return hashes_; }
    const BitPackedArray* packed_index() const { return packed_index_.get(); }

private:
    std::vector<uint64_t> hashes_;
    std::vector<CategorySetRef> pending_links_;
    std::unique_ptr<BitPackedArray> packed_index_;
};

}  // namespace um::intl
