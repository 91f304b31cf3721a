/*
 * Loads mask database files one after another and then freezes them into lookup form. For each
 * file the header is checked, the category records are indexed, and the links into them are
 * resolved to shared category sets while hashes, masks and keywords are read. Sets from different
 * files merge in one ordered store, whereas the record offsets are scratch data valid for one
 * file. Build numbers the sets, lets each store turn its set pointers into indices, and finally
 * flattens the sets into arrays read by CategorySet.
 */
#include "um/database.h"

#include <algorithm>

#include "um/error.h"
#include "um/trace.h"

namespace um::db {

URLMasksDatabase::URLMasksDatabase() = default;
URLMasksDatabase::~URLMasksDatabase() = default;

void URLMasksDatabase::AttachMasks(std::unique_ptr<mask::URLMasksI> black, std::unique_ptr<mask::URLMasksI> white) {
    black_masks_ = std::move(black);
    white_masks_ = std::move(white);
}

int URLMasksDatabase::Load(const std::shared_ptr<InputStreamI>& stream, uint32_t flags) {
    if (built_) throw um::Error("url masks database already built");
    try {
        LoadFile(*stream, stream, flags);
        return 0;
    } catch (const db::Error& e) {
        // Error 4 means no masks were attached, which is the caller's setup and not the file, so
        // it is thrown on. Code 1 stays, and other database errors become 2.
        if (e.code() == 4) throw;
        return e.code() == 1 ? 1 : 2;
    } catch (const intl::FileIOError& e) {
        return e.code() == 2 ? 2 : 3;
    }
}

void URLMasksDatabase::CheckHeader(const Header& h, uint32_t size) const {
    const Section* sections[] = {&h.categories,       &h.words,      &h.word_hashes,      &h.black_urls,
                                 &h.black_url_hashes, &h.white_urls, &h.white_url_hashes, &h.category_links};
    // Summed in 64 bits so that large section sizes cannot wrap around and pass the check.
    uint64_t total = kHeaderSize;
    for (const Section* s : sections) total += s->size;
    if (total > size) {
        TraceLine(kTraceWarning, "DB Load: Invalid header: ", total, " > ", size, "!");
        throw db::Error(2);
    }
    for (const Section* s : sections) {
        // A small total does not bound the offsets, so each section's end is checked too, again in
        // 64 bits.
        if (uint64_t{s->offset} + s->size > size) {
            TraceMessage message(GlobalTraceChannel(), kTraceWarning);
            message << "DB Load: Invalid header:";
            for (const Section* t : sections) message << " " << t->offset << ":" << t->size << ":" << t->count;
            message << " " << size << "!";
            message.Flush();
            throw db::Error(2);
        }
    }
    const Section& links = h.category_links;
    if (links.size != uint64_t{2} * links.count) {
        TraceLine(kTraceWarning, "DB Load: Wrong category size value: ", links.size, ", ", links.count, "!");
        throw db::Error(2);
    }
    // Each word, word hash, black URL and black URL hash has one link; white entries have none.
    // The link iterators do no bounds checks and depend on this equality.
    const uint64_t linked =
        uint64_t{h.words.count} + h.word_hashes.count + h.black_urls.count + h.black_url_hashes.count;
    if (linked != links.count) {
        TraceLine(kTraceWarning, "DB Load: Category count check is failed: ", linked, ", ", links.count, "!");
        throw db::Error(2);
    }
}

void URLMasksDatabase::LoadFile(InputStreamI& stream, const std::shared_ptr<InputStreamI>& shared, uint32_t flags) {
    uint8_t bytes[kHeaderSize];
    ReadExactly(stream, 0, bytes, kHeaderSize);
    const Header h = Header::Decode(bytes);
    // Only the upper 16 bits of the version must match; the lower ones may differ.
    if (h.magic != kMagic || h.version >> 16 != kMajorVersion) throw db::Error(1);
    TraceLine(kTraceInfo, "DB Load: Statistics: categories = ", h.categories.count, ", words = ", h.words.count,
              ", word hashes = ", h.word_hashes.count, ", black urls = ", h.black_urls.count,
              ", black url hashes = ", h.black_url_hashes.count, ", white urls = ", h.white_urls.count,
              ", white url hashes = ", h.white_url_hashes.count);
    CheckHeader(h, stream.Size());
    // With no flags the call only validates the header and adds nothing.
    if (flags == 0) return;

    // Categories come first because checking a link needs the record starts of this same file.
    LoadCategories(h.categories, stream);
    // The buffer lives only for this call, so the iterators below must be used up before it ends.
    intl::CategoryLinks links(*this);
    links.Load(h, stream, flags);
    if (h.black_url_hashes.size != 0 && h.black_url_hashes.count != 0) {
        black_hashes_.Load(h.black_url_hashes, stream);
        intl::CWSLinks::CWSIInputIterator it(*this, links.black_url_hashes());
        for (uint32_t i = 0; i < h.black_url_hashes.count; ++i, it.next()) black_hashes_.AppendLink(it.get());
    }
    white_hashes_.Load(h.white_url_hashes, stream);
    if (!black_masks_ || !white_masks_) throw db::Error(4, "no url masks attached");
    intl::CWSLinks::CWSIInputIterator black_links(*this, links.black_urls());
    black_masks_->LoadWithLinks(h.black_urls, shared, black_links);
    white_masks_->Load(h.white_urls, shared);
    if ((flags & kLoadKeywords) && h.words.size != 0 && h.words.count != 0) {
        const size_t before = keywords_.records().size();
        intl::CWSLinks::CWSIInputIterator it(*this, links.words());
        auto take_links = [&] {
            // Counts the records really added, not the header's number, so a load that stops
            // halfway still gets one link per record.
            for (size_t i = before; i < keywords_.records().size(); ++i, it.next()) keywords_.AppendLink(it.get());
        };
        try {
            keywords_.Load(h.words, stream);
        } catch (...) {
            // The records this file did add keep their own links, so later files stay aligned.
            take_links();
            throw;
        }
        take_links();
    }
}

// Leaves category_sets_ alone, since links already collected point into it.
void URLMasksDatabase::ClearScratch() {
    categories_.clear();
    offset_map_.clear();
    record_starts_.clear();
}

// A record is a count byte n followed by n two-byte entries. This pass only checks that the
// records fit; IndexCategories then walks them again without checks.
void URLMasksDatabase::LoadCategories(const Section& section, InputStreamI& stream) {
    ClearScratch();
    if (section.size == 0) return;
    categories_.assign(section.size, 0);
    ReadExactly(stream, section.offset, categories_.data(), section.size);
    const size_t size = categories_.size();
    size_t at = 0;
    for (uint32_t k = 0; k < section.count; ++k) {
        const uint8_t n = categories_[at];
        if (n == 0) {
            TraceLine(kTraceWarning, "DB Load: The category ", k, " is empty!");
            throw db::Error(2);
        }
        const size_t end = at + 1 + 2 * size_t{n};
        // A record may end exactly at the section's end only if it is the last; otherwise the next
        // count byte would be read past the buffer. With n = 3 at offset 10 the end is 17.
        if (end > size || (end == size && k + 1 < section.count)) {
            TraceLine(kTraceWarning, "DB Load: The category ", k, " is out of range: ", end, ", ", size, "!");
            throw db::Error(2);
        }
        at = end;
    }
    IndexCategories(section.count);
}

void URLMasksDatabase::IndexCategories(uint32_t count) {
    record_starts_.assign(categories_.size(), false);
    offset_map_.assign(categories_.size(), nullptr);
    size_t at = 0;
    intl::CategoryKey key;
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t n = categories_[at];
        key.resize(n);
        // The first byte is the high one: bytes 5 and 2 give 1282.
        for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint16_t>(categories_[at + 1 + 2 * i] << 8 | categories_[at + 2 + 2 * i]);
        // Sorting makes records that list the same entries in a different order share one set.
        std::sort(key.begin(), key.end());
        auto it = category_sets_.try_emplace(key, 0).first;
        // Map nodes do not move when others are inserted, so this pointer stays valid while later
        // files add sets.
        offset_map_[at] = &*it;
        record_starts_[at] = true;
        at += 1 + 2 * size_t{n};
    }
}

void URLMasksDatabase::NumberCategorySets() {
    uint32_t index = 0;
    // Numbers follow the map's key order, the same order in which FlattenCategorySets writes the
    // ranges, so a set's number is its position there.
    for (auto& set : category_sets_) set.second = index++;
    ClearScratch();
    categories_.shrink_to_fit();
    offset_map_.shrink_to_fit();
    record_starts_.shrink_to_fit();
}

void URLMasksDatabase::FlattenCategorySets() {
    size_t total = 0;
    for (const auto& set : category_sets_) total += set.first.size();
    category_entries_.clear();
    category_entries_.reserve(total);
    category_ranges_.clear();
    category_ranges_.reserve(category_sets_.size());
    for (const auto& set : category_sets_) {
        const auto begin = static_cast<uint32_t>(category_entries_.size());
        for (const uint16_t e : set.first) category_entries_.push_back({static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)});
        category_ranges_.emplace_back(begin, static_cast<uint32_t>(category_entries_.size()));
    }
    // Ends the life of every set pointer, which is why flattening comes after all the stores are
    // built.
    category_sets_.clear();
}

int URLMasksDatabase::Build() {
    if (built_) throw um::Error("url masks database already built");
    // Set before the work starts, so a build that fails cannot be repeated and no further file can
    // be loaded.
    built_ = true;
    try {
        // Must come before the stores' builds, because the hash lists copy the set numbers while
        // building.
        NumberCategorySets();
        black_hashes_.Build();
        white_hashes_.Build();
        if (!black_masks_ || !white_masks_) throw db::Error(4, "no url masks attached");
        black_masks_->Build();
        white_masks_->Build();
        keywords_.Build();
        FlattenCategorySets();
        return 0;
    } catch (const db::Error& e) {
        // Only database errors become a return code; other exceptions, such as std::out_of_range
        // from the index packing, reach the caller.
        return e.code();
    }
}

std::span<const intl::CategoryEntry> URLMasksDatabase::CategorySet(int64_t index) const {
    // The -1 that a hash lookup gives for an entry without a set ends up here as an empty span.
    if (index < 0 || static_cast<uint64_t>(index) >= category_ranges_.size()) return {};
    const auto [begin, end] = category_ranges_[static_cast<size_t>(index)];
    return {category_entries_.data() + begin, end - begin};
}

}  // namespace um::db
