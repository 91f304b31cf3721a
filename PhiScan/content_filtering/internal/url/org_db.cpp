/*
 * Keeps a table of organisations compact: names and addresses are packed end to end in two
 * character arrays, and small entries hold the id, type and secure flag in one word plus the end
 * positions of both texts. The constructor reads the text source in ascending id order, and Find
 * relies on that order for its binary search. Reading stops at the first record that breaks a
 * rule, and the records before it remain usable.
 */
#include "org_db.h"

#include <algorithm>
#include <istream>

#include "ap/error.h"
#include "ap/readers.h"

namespace ap {
namespace {

constexpr uint32_t kOtherType = 6;  // where a type outside 0..9 is filed
// The top bit of an entry's head, above the type, which starts at bit 24.
constexpr uint32_t kSecureBit = 0x80000000u;

std::string Trim(const std::string& text) {
    constexpr const char* kBlank = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Cuts a scheme off: the text up to and with a "://" whose ":" is the first and not at the start.
std::string WithoutScheme(const std::string& url, bool& secure) {
    secure = false;
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || url.compare(colon + 1, 2, "//") != 0) return url;
    secure = url[colon - 1] == 's' || url[colon - 1] == 'S';
    return url.substr(colon + 3);
}

}  // namespace

SimpleOrgDB::SimpleOrgDB(const std::shared_ptr<ReadableFileI>& source) {
    if (!source) ThrowError("Failed to load orgs db - null file");
    {
        const auto stream = OpenReadableStream(source);
        // A first guess from the file size, capped at the largest total the arrays may reach; the
        // excess is released after loading.
        const size_t reserve = static_cast<size_t>(std::min<uint64_t>(source->file_size() / 3, kMaxField));
        names_.reserve(reserve);
        urls_.reserve(reserve);
        if (!*stream) ThrowError("Failed to load orgs db");
        while (!stream->eof()) {
            int64_t id = 0;
            int64_t type = 0;
            std::string name;
            std::string url;
            // A record takes two lines: id, type and name on the first, the address on the second.
            if (!(*stream >> id >> type)) break;
            if (!std::getline(*stream, name) || !std::getline(*stream, url)) break;
            if (id < 0 || id > kMaxField) break;
            // Ids must rise strictly; a repeated id ends the load just as a smaller one does.
            if (!entries_.empty() && (entries_.back().head & kMaxField) >= static_cast<uint32_t>(id)) break;
            name = Trim(name);
            bool secure = false;
            const std::string rest = WithoutScheme(Trim(url), secure);
            // Tested before either array grows, so that they stay in step with the entries and
            // their end positions fit the field.
            if (names_.size() + name.size() > kMaxField || urls_.size() + rest.size() > kMaxField) break;
            names_.insert(names_.end(), name.begin(), name.end());
            urls_.insert(urls_.end(), rest.begin(), rest.end());
            const uint32_t stored_type = type >= 0 && type <= 9 ? static_cast<uint32_t>(type) : kOtherType;
            // Id 5 of type 2 with an https address gives 0x82000005. The ends are taken after the
            // texts were appended.
            entries_.push_back({static_cast<uint32_t>(id) | stored_type << 24 | (secure ? kSecureBit : 0),
                                static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(urls_.size())});
        }
    }
    names_.shrink_to_fit();
    urls_.shrink_to_fit();
    entries_.shrink_to_fit();
}

// The key keeps its 64 bits in the comparison, so an id too large for the field is not found
// rather than cut down to another one. On a miss, info is left untouched.
bool SimpleOrgDB::Find(uint64_t id, OrgInfo& info) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                     [](const Entry& e, uint64_t key) { return (e.head & kMaxField) < key; });
    if (it == entries_.end() || (it->head & kMaxField) != id) return false;
    const size_t i = static_cast<size_t>(it - entries_.begin());
    // A text starts where the previous entry's ends, and the first one starts at 0.
    const uint32_t name_begin = i == 0 ? 0 : entries_[i - 1].name_end & kMaxField;
    const uint32_t url_begin = i == 0 ? 0 : entries_[i - 1].url_end & kMaxField;
    info.id = it->head & kMaxField;
    info.type = (it->head >> 24) & 0x7F;
    info.name.assign(names_.data() + name_begin, names_.data() + (it->name_end & kMaxField));
    info.url = (it->head & kSecureBit) ? "https://" : "http://";
    info.url.append(urls_.data() + url_begin, urls_.data() + (it->url_end & kMaxField));
    return true;
}

// If the entry comes back null, the constructor throws, so the caller does not get an empty base.
std::shared_ptr<OrgDBI> LoadOrgsDb(CfgFileSystemI& settings) {
    return std::make_shared<SimpleOrgDB>(settings.OpenEntry("orgs_db.txt"));
}

}  // namespace ap
