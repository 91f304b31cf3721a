/*
 * Turns list text into two compact binary blocks, one of IPv4 addresses and ranges and one of
 * names, and answers membership questions from them by binary search. On the building side entries
 * are added, SortAndUnique puts them in search order and returns the block size, and Serialize
 * writes exactly that many bytes. On the reading side Attach keeps pointers into a block and
 * Contains searches it in place. Builder and index share First and Last, so a range means the same
 * interval when sorted and when looked up. Serialize does not sort, so SortAndUnique has to run
 * before it.
 */
#include "ReputationLists.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// A foreign block may store a prefix above 32; it masks as a single address.
uint32_t Mask(uint32_t prefix) {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 needs its own answer. Prefix 24
    // gives ~0 << 8, which is 0xFFFFFF00.
    if (prefix == 0) return 0;
    return prefix >= 32 ? ~uint32_t{0} : ~uint32_t{0} << (32 - prefix);
}
uint32_t First(uint32_t address, uint32_t prefix) { return address & Mask(prefix); }
uint32_t Last(uint32_t address, uint32_t prefix) { return address | ~Mask(prefix); }

uint32_t LoadU32(const uint8_t* p) {
    uint32_t value;
    // memcpy works at any alignment, which the ranges need: each starts five bytes after the one
    // before.
    memcpy(&value, p, sizeof value);
    return value;
}

uint64_t LoadU64(const uint8_t* p) {
    uint64_t value;
    memcpy(&value, p, sizeof value);
    return value;
}

// Four address bytes and one prefix byte. The in-memory Range may be padded, so its sizeof cannot
// stand in for this.
constexpr size_t kRangeSize = 5;

}  // namespace

bool ParseIPv4Prefix(const char* text, uint32_t* address, uint32_t* prefix) {
    if (text == nullptr) return false;
    // The last slot starts at 32, so when sscanf fills only the four octets the text comes out as
    // a single address.
    int part[5] = {0, 0, 0, 0, 32};
    int n = sscanf(text, "%d.%d.%d.%d/%d", &part[0], &part[1], &part[2], &part[3], &part[4]);
    if (n != 4 && n != 5) return false;
    for (int i = 0; i < 4; ++i) {
        // The cast turns a negative number into a huge one, so one comparison covers both ends of
        // the range.
        if (static_cast<unsigned>(part[i]) > 255) return false;
    }
    if (static_cast<unsigned>(part[4]) > 32) return false;
    *address = static_cast<uint32_t>(part[0]) << 24 | static_cast<uint32_t>(part[1]) << 16 |
               static_cast<uint32_t>(part[2]) << 8 | static_cast<uint32_t>(part[3]);
    *prefix = static_cast<uint32_t>(part[4]);
    return true;
}

bool IPListBuilder::AddEntry(const char* text) {
    uint32_t address, prefix;
    if (!ParseIPv4Prefix(text, &address, &prefix)) return false;
    if (prefix == 32) {
        singles_.push_back(address);
    } else {
        ranges_.push_back({address, static_cast<uint8_t>(prefix)});
    }
    return true;
}

size_t IPListBuilder::SortAndUnique() {
    std::sort(singles_.begin(), singles_.end());
    singles_.erase(std::unique(singles_.begin(), singles_.end()), singles_.end());

    // Prefixes either nest or are disjoint, so after sorting by first address (wider first) a
    // range that starts inside the last kept one lies wholly inside it. Keeping only disjoint
    // ranges is what lets the search's interval order hold.
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& x, const Range& y) {
        uint32_t fx = First(x.address, x.prefix), fy = First(y.address, y.prefix);
        if (fx != fy) return fx < fy;
        if (x.prefix != y.prefix) return x.prefix < y.prefix;
        return x.address < y.address;
    });
    size_t kept = 0;
    for (size_t i = 0; i < ranges_.size(); ++i) {
        if (kept != 0) {
            const Range& last = ranges_[kept - 1];
            if (First(ranges_[i].address, ranges_[i].prefix) <= Last(last.address, last.prefix)) continue;
        }
        ranges_[kept++] = ranges_[i];
    }
    ranges_.resize(kept);
    return BlockSize();
}

void IPListBuilder::Serialize(void* buffer, size_t size) const {
    if (buffer == nullptr) throw std::invalid_argument("invalid data");
    // Adding an entry after SortAndUnique changes BlockSize, so a size taken earlier no longer
    // passes.
    if (size < 16 || size != BlockSize()) throw std::invalid_argument("invalid data size");
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t n = singles_.size(), m = ranges_.size();
    memcpy(out, &n, 8);
    memcpy(out + 8, &m, 8);
    out += 16;
    for (uint32_t address : singles_) {
        memcpy(out, &address, 4);
        out += 4;
    }
    for (const Range& range : ranges_) {
        memcpy(out, &range.address, 4);
        out[4] = range.prefix;
        out += kRangeSize;
    }
}

void IPListIndex::Attach(const void* block, size_t size) {
    if (block == nullptr) throw std::invalid_argument("invalid data");
    if (size < 16) throw std::invalid_argument("invalid data size");
    const auto* bytes = static_cast<const uint8_t*>(block);
    uint64_t n = LoadU64(bytes), m = LoadU64(bytes + 8);
    // Counts come from the block: bound them before they are multiplied.
    if (n > size / 4 || m > size / kRangeSize || 16 + 4 * n + kRangeSize * m != size) {
        throw std::invalid_argument("invalid data size");
    }
    // Stored only after every check, so a rejected block leaves the index as it was. Two addresses
    // and one range, for instance, must come to 16 + 8 + 5 = 29 bytes.
    block_ = bytes;
    singles_ = n;
    ranges_ = m;
}

// Finds the first range that ends at or after the start of the query, then tests whether it also
// begins by the query's end. This relies on disjoint ranges in ascending order, where the ends
// ascend as well. Overlap is enough for a match.
bool IPListIndex::FindRange(uint32_t first, uint32_t last) const {
    const uint8_t* ranges = block_ + 16 + 4 * singles_;
    uint64_t low = 0, high = ranges_;
    while (low < high) {
        uint64_t mid = low + (high - low) / 2;
        const uint8_t* range = ranges + kRangeSize * mid;
        if (Last(LoadU32(range), range[4]) < first) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    // The query starts beyond the end of the last range, or there are no ranges; reading at low
    // would leave the block.
    if (low == ranges_) return false;
    const uint8_t* range = ranges + kRangeSize * low;
    return First(LoadU32(range), range[4]) <= last;
}

bool IPListIndex::FindSingle(uint32_t address) const {
    const uint8_t* singles = block_ + 16;
    uint64_t low = 0, high = singles_;
    while (low < high) {
        uint64_t mid = low + (high - low) / 2;
        if (LoadU32(singles + 4 * mid) < address) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low < singles_ && LoadU32(singles + 4 * low) == address;
}

bool IPListIndex::Contains(const char* text) const {
    uint32_t address, prefix;
    if (block_ == nullptr || !ParseIPv4Prefix(text, &address, &prefix)) return false;
    if (FindRange(First(address, prefix), Last(address, prefix))) return true;
    // Singles are compared with the address as written, not with the masked start of the query.
    return FindSingle(address);
}

bool StringListBuilder::AddString(const char* text) {
    // Null is stored as an empty text, a lone NUL byte.
    if (text == nullptr) text = "";
    bytes_.insert(bytes_.end(), text, text + strlen(text) + 1);
    return true;
}

// Sorts pointers into bytes_ rather than the texts themselves, so bytes_ must not change until the
// result has been copied out.
size_t StringListBuilder::SortAndUnique() {
    std::vector<const char*> texts;
    size_t start = 0;
    for (size_t i = 0; i < bytes_.size(); ++i) {
        if (bytes_[i] == '\0') {
            texts.push_back(bytes_.data() + start);
            start = i + 1;
        }
    }
    std::sort(texts.begin(), texts.end(), [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    texts.erase(std::unique(texts.begin(), texts.end(), [](const char* a, const char* b) { return strcmp(a, b) == 0; }),
                texts.end());
    // Built in a second buffer because the sorted pointers still refer to bytes_; the swap comes
    // once they are no longer needed.
    std::vector<char> rebuilt;
    for (const char* text : texts) rebuilt.insert(rebuilt.end(), text, text + strlen(text) + 1);
    bytes_.swap(rebuilt);
    return bytes_.size();
}

void StringListBuilder::Serialize(void* buffer, size_t size) const {
    if (buffer == nullptr) throw std::invalid_argument("invalid data");
    if (size != bytes_.size()) throw std::invalid_argument("invalid data size");
    if (size != 0) memcpy(buffer, bytes_.data(), size);
}

void StringListIndex::Attach(const void* block, size_t size) {
    if (block == nullptr) throw std::invalid_argument("invalid data");
    const char* bytes = static_cast<const char*>(block);
    // Collects one pointer per NUL, so bytes after the last NUL are not taken as a text. The order
    // is taken over from the block, and Contains needs it to be ascending by strcmp.
    std::vector<const char*> texts;
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\0') {
            texts.push_back(bytes + start);
            start = i + 1;
        }
    }
    texts_.swap(texts);
}

bool StringListIndex::Contains(const char* text) const {
    if (text == nullptr) return false;
    auto found = std::lower_bound(texts_.begin(), texts_.end(), text,
                                  [](const char* entry, const char* key) { return strcmp(entry, key) < 0; });
    // lower_bound gives the first entry not less than the text, which may be a different one, so
    // equality is still to be tested.
    return found != texts_.end() && strcmp(*found, text) == 0;
}
