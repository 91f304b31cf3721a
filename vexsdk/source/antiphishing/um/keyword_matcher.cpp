/*
 * Runs a byte text once through the keyword automaton and turns keyword ends into category
 * matches. Match moves one state s over the text, stepping with Child, and after each byte walks
 * the failure chain for the keywords that end there. Report checks the word boundaries for the
 * ring of records with that text and appends to matches_. The next Match clears that vector, so a
 * returned reference holds its results only until then.
 */
#include "um/keyword_matcher.h"

#include <cstring>

namespace um::easy {

namespace {

int32_t Word(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The record reached from the record at s by byte b, or -1.
int64_t Child(const uint8_t* a, uint32_t s, uint8_t b) {
    const uint8_t* record = a + s;
    const auto count = static_cast<uint32_t>(Word(record + 8));
    // The characters lie behind the offsets: with count 3 the offsets fill bytes 12 to 23 and the
    // characters start at 24.
    const uint8_t* chars = record + 12 + 4 * count;
    int64_t k = -1;
    if (count >= 4) {
        uint32_t lo = 0;
        uint32_t hi = count;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (chars[mid] < b) {
                lo = mid + 1;
            } else if (b < chars[mid]) {
                hi = mid;
            } else {
                k = mid;
                break;
            }
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            if (chars[i] == b) {
                k = i;
                break;
            }
        }
    }
    if (k < 0) return -1;
    return static_cast<int64_t>(s) + Word(record + 12 + 4 * k);
}

}  // namespace

const std::vector<KeywordMatch>& ParCtlKeywordMatcher::Match(const uint8_t* text, uint32_t length) {
    matches_.clear();
    const auto& automaton = block_.automaton();
    if (automaton.empty()) return matches_;
    const auto* a = reinterpret_cast<const uint8_t*>(automaton.data());
    uint32_t s = 0;
    for (uint32_t i = 0; i < length; ++i) {
        int64_t next;
        // On a miss, fall back along the failure links and try the same byte again. At the root
        // the byte is dropped and s stays there.
        while ((next = Child(a, s, text[i])) < 0) {
            const int32_t failure = Word(a + s + 4);
            if (failure == 0) break;
            s = static_cast<uint32_t>(static_cast<int64_t>(s) + failure);
        }
        if (next < 0) continue;
        s = static_cast<uint32_t>(next);
        // r walks the chain while s stays put for the next byte. With keywords "abcd" and "bc",
        // the node of "abc" holds -1, so the walk goes on to the node of "bc" and reports it.
        for (uint32_t r = s;;) {
            const int32_t value = Word(a + r);
            if (value == 0) break;
            if (value > 0) Report(static_cast<uint32_t>(value - 1), i, text, length);
            const int32_t failure = Word(a + r + 4);
            if (failure == 0) break;
            r = static_cast<uint32_t>(static_cast<int64_t>(r) + failure);
        }
    }
    return matches_;
}

void ParCtlKeywordMatcher::Report(uint32_t k, uint32_t end, const uint8_t* text, uint32_t length) {
    const auto& records = block_.records();
    const auto m = static_cast<uint32_t>(records[k].text.size());
    const uint32_t start = end + 1 - m;
    // Bits 8 and 9 of the ring's first record: some record of the ring wants that boundary.
    const uint32_t flags = records[k].flags;
    uint32_t failed = 0;
    // Only a space or the edge of the text counts as a boundary.
    if ((flags & (intl::kKeywordEndsWord << 8)) && end + 1 != length && text[end + 1] != ' ') {
        failed |= intl::kKeywordEndsWord;
    }
    if ((flags & (intl::kKeywordStartsWord << 8)) && start != 0 && text[start - 1] != ' ') {
        failed |= intl::kKeywordStartsWord;
    }
    const auto* index = block_.packed_index();
    uint32_t e = k;
    for (size_t visited = 0; visited < records.size(); ++visited) {
        const auto& record = records[e];
        // A record is skipped only if it wants a boundary that failed: for "xabc", "abc" is
        // dropped while "*abc" in the same ring is still reported.
        if (!(record.flags & failed & 3)) {
            const int64_t set = index && e < index->count() ? static_cast<int64_t>(index->Get(e)) : -1;
            const auto entries = db_.CategorySet(set);
            if (!entries.empty()) {
                std::string shown;
                if (!(record.flags & intl::kKeywordStartsWord)) shown += '*';
                shown += record.text;
                if (!(record.flags & intl::kKeywordEndsWord)) shown += '*';
                for (const auto& c : entries) matches_.push_back({c.first, c.second, shown, start});
            }
        }
        e = record.next;
        if (e == k) break;
    }
}

}  // namespace um::easy
