#pragma once

// Category sets: the sorted entry lists that base items are tagged with, stored once however many
// items share them, and the iterator through which the masks stores pick up each item's set.

#include <cstdint>
#include <map>
#include <vector>

namespace um::intl {

// One category entry as the file has it: first byte, second byte.
struct CategoryEntry {
    uint8_t first = 0;
    uint8_t second = 0;
    friend bool operator==(const CategoryEntry&, const CategoryEntry&) = default;
};

// An entry list as first * 256 + second, sorted ascending with duplicates kept; std::vector's
// ordering puts a proper prefix first, as the set store wants.
using CategoryKey = std::vector<uint16_t>;
// The distinct sets met so far, each with its index (0 until the database numbers them).
using CategorySetStore = std::map<CategoryKey, uint32_t>;
// A stable handle to a stored set: valid until the store is flattened.
using CategorySetRef = CategorySetStore::value_type*;

}  // namespace um::intl

namespace um::db {

// Walks the category links of one item kind. No bounds checks: every caller takes exactly the
// count of links its section has, which the header checks guarantee are in the links buffer.
class CWSIInputIteratorI {
public:
    virtual intl::CategorySetRef get() = 0;
    virtual CWSIInputIteratorI& next() = 0;

protected:
    ~CWSIInputIteratorI() = default;
};

}  // namespace um::db
