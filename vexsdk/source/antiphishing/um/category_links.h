#pragma once

// The category-link section of one file: a 16-bit offset per word, word hash, black URL and black
// URL hash, each pointing at a category record of the same file. Every link read is checked.

#include <cstdint>
#include <vector>

#include "um/header.h"
#include "um/input_stream.h"

namespace um::db {
class URLMasksDatabase;
}

namespace um::intl {

class CategoryLinks {
public:
    explicit CategoryLinks(const db::URLMasksDatabase& database) : database_(database) {}

    // With flags bit 1 the whole section, else only the black-URL and black-URL-hash links.
    // Raises FileIOError for a failed read and db::Error 2 for a link that misses every record.
    void Load(const db::Header& header, db::InputStreamI& stream, uint32_t flags);
    void Release();

    // Cursors into the buffer; only those of the links that were read are meaningful.
    const uint8_t* words() const { return bytes_.data() + words_; }
    const uint8_t* black_urls() const { return bytes_.data() + black_urls_; }
    const uint8_t* black_url_hashes() const { return bytes_.data() + black_url_hashes_; }

private:
    const db::URLMasksDatabase& database_;
    std::vector<uint8_t> bytes_;
    size_t words_ = 0;
    size_t word_hashes_ = 0;
    size_t black_urls_ = 0;
    size_t black_url_hashes_ = 0;
};

}  // namespace um::intl
