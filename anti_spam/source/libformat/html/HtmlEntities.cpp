/*
 * Turns a character reference into UTF-8, either from its number or by looking its name up in a
 * constant table. An index of pointers into that table, ordered by TEStringLess, is built on first
 * use and shared by the decoders, which binary-search it. Decode tries a name as written and then
 * in lower case, and hands the text back through an HtmlString. MatchesEntityName does not use the
 * index and scans the table itself.
 */
#include "HtmlEntities.h"

#include <algorithm>
#include <cstring>

#include "DIdavo/VEXError.h"
#include "HtmlReader.h"

namespace zel {

namespace {

constexpr HtmlEntity kEntities[] = {
#include "HtmlEntityTable.inc"
};
constexpr int64_t kEntityCount = sizeof kEntities / sizeof kEntities[0];
static_assert(kEntityCount == 191);

// Insertion sort into a fixed array. size can end below kEntityCount, since a repeated name takes
// over the existing slot.
struct SortedEntities {
    const HtmlEntity* entries[kEntityCount];
    int64_t size = 0;
    SortedEntities() {
        // A later entry of the same name replaces an earlier one.
        for (const HtmlEntity& e : kEntities) {
            const HtmlEntity** end = entries + size;
            const HtmlEntity** at = std::lower_bound(entries, end, &e, [](const HtmlEntity* a, const HtmlEntity* b) {
                return TEStringLess(a->name, a->name_length, b->name, b->name_length);
            });
            // lower_bound gave the first entry not less than e, so if e is not less than it
            // either, the names are equal.
            if (at != end && !TEStringLess(e.name, e.name_length, (*at)->name, (*at)->name_length)) {
                *at = &e;
                continue;
            }
            std::memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof *at);
            *at = &e;
            ++size;
        }
    }
};

// The static is built on the first call, while concurrent callers wait, and lives until exit, so
// decoders may keep pointers into it.
const SortedEntities& Sorted() {
    static const SortedEntities sorted;
    return sorted;
}

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

inline int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const HtmlEntity* HtmlEntityTable(int64_t* count) {
    *count = kEntityCount;
    return kEntities;
}

// A null pointer counts as empty, and memcmp is skipped at length 0. When the common part is equal
// the lengths decide: "am" sorts before "amp" because 2 < 3.
bool TEStringLess(const char* a, int64_t na, const char* b, int64_t nb) {
    if (a == nullptr) na = 0;
    if (b == nullptr) nb = 0;
    const int64_t n = std::min(na, nb);
    const int c = n != 0 ? std::memcmp(a, b, static_cast<size_t>(n)) : 0;
    if (c != 0) {
        return c < 0;
    }
    return na < nb;
}

bool MatchesEntityName(const char* text, int64_t length) {
    for (const HtmlEntity& e : kEntities) {
        // Skipping longer names keeps text[i] below within length.
        if (e.name_length > length) {
            continue;
        }
        int64_t i = 0;
        while (i < e.name_length && LowerAscii(text[i]) == LowerAscii(e.name[i])) ++i;
        if (i == e.name_length) {
            return true;
        }
    }
    return false;
}

// The buffer must have room for 3 bytes. 0x20AC becomes E2 82 AC; 0x1F600 is first cut to 0xF600
// and becomes EF 98 80.
int EncodeUtf16Unit(char* out, uint64_t value) {
    const uint32_t u = static_cast<uint32_t>(value & 0xFFFF);
    if (u < 0x80) {
        out[0] = static_cast<char>(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 | (u >> 6));
        out[1] = static_cast<char>(0x80 | (u & 0x3F));
        return 2;
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
        return 0;
    }
    out[0] = static_cast<char>(0xE0 | (u >> 12));
    out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (u & 0x3F));
    return 3;
}

HtmlEntityDecoder::HtmlEntityDecoder() {
    const SortedEntities& sorted = Sorted();
    map_ = sorted.entries;
    map_size_ = sorted.size;
}

void HtmlEntityDecoder::Init(transcode_interface* codepage, const VEXAllocator* allocator) {
    if (codepage == nullptr) {
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    }
    codepage_ = codepage;
    allocator_ = allocator;
    const SortedEntities& sorted = Sorted();
    map_ = sorted.entries;
    map_size_ = sorted.size;
}

const HtmlEntity* HtmlEntityDecoder::Find(const char* name, int64_t length) const {
    const HtmlEntity* const* end = map_ + map_size_;
    const HtmlEntity* const* at = std::lower_bound(map_, end, 0, [&](const HtmlEntity* e, int) {
        return TEStringLess(e->name, e->name_length, name, length);
    });
    if (at != end && !TEStringLess(name, length, (*at)->name, (*at)->name_length)) {
        return *at;
    }
    return nullptr;
}

bool HtmlEntityDecoder::Decode(const char* text, int64_t length, HtmlString& output) const {
    if (length >= 3 && text[0] == '&' && text[1] == '#') {
        // Hexadecimal needs a lower-case x. "&#X41" stops at the X with value 0 and fails, as does
        // "&#x" with nothing after it.
        const bool hex = text[2] == 'x' && length > 3;
        uint64_t value = 0;
        bool overflow = false;
        for (int64_t i = hex ? 3 : 2; i < length; ++i) {
            const int d = hex ? HexValue(static_cast<unsigned char>(text[i]))
                              : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
            if (d < 0) break;
            const uint64_t base = hex ? 16 : 10;
            // Tested before multiplying, so value * base + d cannot wrap around.
            if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / base) {
                overflow = true;
                break;
            }
            value = value * base + static_cast<uint64_t>(d);
        }
        if (value == 0 || overflow) {
            return false;
        }
        // A surrogate such as 0xD800 encodes to 0 bytes: the output becomes empty and the call
        // still succeeds.
        char utf8[4];
        output.Set(utf8, EncodeUtf16Unit(utf8, value));
        return true;
    }
    if (length < 1 || map_ == nullptr) {
        return false;
    }
    // The exact spelling goes first, so names that differ just in case can have entries of their
    // own.
    const HtmlEntity* e = Find(text + 1, length - 1);
    if (e == nullptr) {
        char lower[16];
        if (length - 1 > static_cast<int64_t>(sizeof lower)) {
            // Every table name is shorter, so the lower-case copy cannot be found either.
            return false;
        }
        std::memcpy(lower, text + 1, static_cast<size_t>(length - 1));
        ToLowerInPlace(lower, length - 1);
        e = Find(lower, length - 1);
    }
    if (e == nullptr) {
        return false;
    }
    output.Set(e->text, e->text_length);
    return true;
}

}  // namespace zel
