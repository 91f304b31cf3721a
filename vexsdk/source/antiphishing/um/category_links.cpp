/*
 * Reads the link section, or only its tail, into one buffer and checks each link against the
 * database's category records. Those records must already be loaded from the same file, because
 * the links are offsets into them.
 */
#include "um/category_links.h"

#include "um/database.h"
#include "um/error.h"
#include "um/trace.h"

namespace um::intl {

void CategoryLinks::Load(const db::Header& header, db::InputStreamI& stream, uint32_t flags) {
    // The header checks passed: the section holds exactly W + WH + BU + BH links.
    const uint64_t b = uint64_t{header.words.count} + header.word_hashes.count;
    const bool all = (flags & 2) != 0;
    // Links are 2 bytes each, with those of words and word hashes first. With 3 words and 2 word
    // hashes, a load without keywords skips 10 bytes.
    const uint64_t skip = all ? 0 : 2 * b;
    const uint64_t length = header.category_links.size - skip;
    bytes_.clear();
    if (length == 0) return;
    bytes_.resize(length);
    db::ReadExactly(stream, static_cast<uint32_t>(header.category_links.offset + skip), bytes_.data(),
                    static_cast<uint32_t>(length));
    // These offsets count from the start of the buffer, not of the section, so the black-URL links
    // sit at 0 when the front was skipped.
    words_ = 0;
    word_hashes_ = 2 * size_t{header.words.count};
    black_urls_ = all ? 2 * b : 0;
    black_url_hashes_ = black_urls_ + 2 * size_t{header.black_urls.count};
    // Used only to report a broken link by its position in the whole section.
    const uint64_t first = all ? 0 : b;
    for (size_t i = 0; i + 1 < bytes_.size(); i += 2) {
        const uint16_t link = static_cast<uint16_t>(bytes_[i] | bytes_[i + 1] << 8);
        if (!database_.IsCategoryRecordStart(link)) {
            TraceLine(kTraceWarning, "DB Load: the category link ", first + i / 2, " is broken");
            throw db::Error(2);
        }
    }
}

void CategoryLinks::Release() {
    bytes_.clear();
    bytes_.shrink_to_fit();
}

}  // namespace um::intl
