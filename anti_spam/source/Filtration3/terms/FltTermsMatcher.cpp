/*
 * Finds stored terms in a lemmatised text and turns the hits into scores per category.
 * FltTermsBaseRO::Match clears the matcher, prepares the text and lets a Walker run the subject
 * zone and then the body zone through the trie, appending a hit to the matcher for each term that
 * ends at a word. FltTermsMatcher::Finish then filters those hits, settles overlaps, counts the
 * survivors per term and sums them per category. Hits and term scores point into the base's term
 * section, so the base has to stay open while the results are read.
 */
#include "FltTermsMatcher.h"

#include <algorithm>
#include <cstring>

#include "CategoryCatalogue.h"
#include "DIdavo/vex_log.h"
#include "FltCommon.h"

using flt::LoadLe16;
using flt::LoadLe32;

namespace {

constexpr const char* kBaseSource = "Filtration3/terms/FltTermsBaseRO";
constexpr const char* kMatcherSource = "Filtration3/terms/FltTermsMatcher";

struct Point {
    double x, y;
};

// Linear between neighbouring points and flat outside them. The x values must rise strictly, since
// the first larger point ends the search and the difference is a divisor. With (100, 1.0) and
// (300, 1.5), x = 200 gives 1.0 + 100 * 0.5 / 200 = 1.25.
template <size_t N>
double Interpolate(const Point (&points)[N], double x) {
    if (x <= points[0].x) {
        return points[0].y;
    }
    for (size_t i = 1; i < N; ++i) {
        if (x < points[i].x) {
            const Point& a = points[i - 1];
            const Point& b = points[i];
            return a.y + (x - a.x) * (b.y - a.y) / (b.x - a.x);
        }
    }
    return points[N - 1].y;
}

// Fields are read byte-wise from the stored record: id word at 4, category at 8, flags at 10,
// weight at 15. The id word carries flag bits beside the id, so ids are compared under
// TERM_ID_MASK.
inline uint32_t TermIdWord(const uint8_t* term) { return LoadLe32(term + 4); }
inline uint16_t TermCategory(const uint8_t* term) { return LoadLe16(term + 8); }
inline uint16_t TermFlags(const uint8_t* term) { return LoadLe16(term + 10); }
inline uint8_t TermWeight(const uint8_t* term) { return term[15]; }

// The top four bits of an id name its class, here 1; Walker::Step picks the trie root by the same
// four bits.
inline bool IsChar(uint32_t id) { return id >= 0x10000000u && id <= 0x1FFFFFFFu; }

// The walk over one zone of the text through the compiled trie.
class Walker {
public:
    Walker(FltTermsBaseRO* base, FltTermsMatcher* matcher) : base_(base), matcher_(matcher), index_(base->index) {}

    // Runs up to three walks side by side, over the form m and the lemmas l1 and l2, and keeps a
    // second set of states for URL words. All states are local and start at null, the root, so no
    // term can span the end of one zone and the start of the next.
    void Zone(MatchText& text, uint64_t start, uint64_t end, uint16_t zone) {
        const uint8_t* main = nullptr;
        const uint8_t* primary = nullptr;
        const uint8_t* secondary = nullptr;
        const uint8_t* urlMain = nullptr;
        const uint8_t* urlPrimary = nullptr;
        const uint8_t* urlSecondary = nullptr;
        const bool withSecondary = text.secondaryLanguage != 0;
        const uint16_t* masks = matcher_->masks.size() != 0 ? matcher_->masks.data() : nullptr;
        for (uint64_t p = start; p < end; ++p) {
            uint32_t l1, l2, m;
            base_->WordIdsAt(text, p, &l1, &l2, &m);
            where_ = static_cast<uint16_t>(zone | (masks != nullptr ? masks[p] : 0));
            position_ = p;
            counted_ = text.counted;
            // The URL walk comes before the skip test, so inside a URL it also steps on words that
            // the ordinary walk passes over.
            if ((where_ & 0x400) != 0) {
                Advance(&urlMain, &urlPrimary, &urlSecondary, m, l1, l2, withSecondary);
            }
            // A skipped word leaves the ordinary states and the count as they are, so a term still
            // matches across it.
            if (base_->IsSkipped(m)) {
                continue;
            }
            Advance(&main, &primary, &secondary, m, l1, l2, withSecondary);
            ++text.counted;
        }
    }

private:
    // Moves the three states by one word; a lemma of 0 falls back to m. *main must be replaced
    // last, because both comparisons need its old value.
    void Advance(const uint8_t** main, const uint8_t** primary, const uint8_t** secondary, uint32_t m, uint32_t l1,
                 uint32_t l2, bool withSecondary) {
        const uint8_t* next = Step(*main, m);
        // While the states are equal and there is no separate lemma, the step of the main walk is
        // reused. A second Step would emit the same hits again.
        if (l1 == 0 && *primary == *main) {
            *primary = next;
        } else {
            *primary = Step(*primary, l1 != 0 ? l1 : m);
        }
        if (withSecondary) {
            if (l2 == 0 && *secondary == *main) {
                *secondary = next;
            } else {
                *secondary = Step(*secondary, l2 != 0 ? l2 : m);
            }
        }
        *main = next;
    }

    // Turns a final reference into hits: either a single term, or a set stored as a 32-bit count
    // followed by that many term offsets.
    void Emit(uint32_t ref) {
        // The end is exclusive and counts only words not skipped, while position_ is the raw place
        // in the text. The start stays 0 until Finish derives it from the term's word count.
        const TermHit hit{nullptr, where_, 0, counted_ + 1, position_, 0};
        if (tidx_ref_kind(ref) == TIDX_TERM) {
            TermHit h = hit;
            h.term = base_->terms + tidx_ref_value(ref);
            if (matcher_->hits.Append(&h, 1) != 0) {
                // The failure is only noted here; the walk goes on and Match returns the error
                // once both zones are done.
                error_ = CF_ERR_NO_MEMORY;
            }
            return;
        }
        const uint8_t* set = base_->sets + tidx_ref_value(ref);
        const uint32_t n = LoadLe32(set);
        for (uint32_t i = 0; i < n; ++i) {
            TermHit h = hit;
            h.term = base_->terms + LoadLe32(set + 4 + 4 * i);
            if (matcher_->hits.Append(&h, 1) != 0) {
                error_ = CF_ERR_NO_MEMORY;
                return;
            }
        }
    }

    // Follows one word from a state and emits the terms that end on it. The word is looked up in
    // the current node, then along its chain of cross links, then in the root of its class. Null
    // means the next word starts from a root.
    const uint8_t* Step(const uint8_t* state, uint32_t id) {
        const uint8_t* root = base_->Root(id >> 28);
        const uint8_t* node = state != nullptr ? state : root;
        const uint8_t* el = FltTermsBaseRO::FindInIndex(node, id, nullptr);
        if (el == nullptr) {
            uint32_t cross = LoadLe32(node + 8);
            // Offset 8 of a node holds its cross link, the node to try when this one has no entry
            // for the word. A link back to the starting node would keep the loop going, so it ends
            // the step.
            while (el == nullptr && tidx_ref_kind(cross) == TIDX_INDEX) {
                const uint8_t* c = index_ + tidx_ref_value(cross);
                if (c == node) {
                    vex_log_false_condition(kBaseSource, 666, "cross_index != index");
                    return nullptr;
                }
                el = FltTermsBaseRO::FindInIndex(c, id, nullptr);
                cross = LoadLe32(c + 8);
            }
            if (el == nullptr && tidx_is_final_ref(cross)) {
                vex_log_false_condition(kBaseSource, 659, "!tidx_is_final_ref(cross_ref)");
            }
            // No longer path continues with this word, but it may still be the first word of
            // another term.
            if (el == nullptr && node != root) {
                el = FltTermsBaseRO::FindInIndex(root, id, nullptr);
            }
            if (el == nullptr) {
                return nullptr;
            }
        }
        const uint32_t ref = LoadLe32(el + 4);
        // A final reference has no node below it, so the path ends here and the walk restarts.
        if (tidx_is_final_ref(ref)) {
            Emit(ref);
            return nullptr;
        }
        if (tidx_ref_kind(ref) != TIDX_INDEX) {
            return nullptr;
        }
        const uint8_t* next = index_ + tidx_ref_value(ref);
        // Offset 4 holds the term or set ending at this very node, though longer terms may
        // continue below it.
        const uint32_t own = LoadLe32(next + 4);
        if (tidx_is_final_ref(own)) {
            Emit(own);
        }
        uint32_t cross = LoadLe32(next + 8);
        if (tidx_is_final_ref(cross)) {
            vex_log_false_condition(kBaseSource, 704, "!tidx_is_final_ref(cross_ref)");
        }
        // Terms ending on cross-linked nodes end at this word too, as with suffix links in an
        // Aho-Corasick automaton. When the path A B C links to B C, a stored term B C is emitted
        // here as well.
        while (tidx_ref_kind(cross) == TIDX_INDEX) {
            const uint8_t* c = index_ + tidx_ref_value(cross);
            if (c == next) {
                vex_log_false_condition(kBaseSource, 710, "cross_index != found_index");
                break;
            }
            const uint32_t r = LoadLe32(c + 4);
            if (tidx_is_final_ref(r)) {
                Emit(r);
            }
            cross = LoadLe32(c + 8);
            if (tidx_is_final_ref(cross)) {
                vex_log_false_condition(kBaseSource, 718, "!tidx_is_final_ref(cross_ref)");
                return nullptr;
            }
        }
        return next;
    }

    FltTermsBaseRO* base_;
    FltTermsMatcher* matcher_;
    const uint8_t* index_;
    uint16_t where_ = 0;
    uint64_t position_ = 0;
    uint64_t counted_ = 0;
    int error_ = 0;

public:
    int error() const { return error_; }
};

}  // namespace

// Divisor that evens out text length: 1.0 up to 100 words, 2.0 at 500, and 4.0 from 5000 words on.
double TextFactor(double words) {
    static const Point kPoints[] = {{100, 1.0}, {300, 1.5}, {500, 2.0}, {1000, 3.0}, {5000, 4.0}};
    return Interpolate(kPoints, words);
}

// Longer terms weigh more, as a chance match is less likely: one word gives 0.7, two give 1.5, and
// from seven words on it stays at 3.0.
double LengthFactor(double words) {
    static const Point kPoints[] = {{1, 0.7}, {2, 1.5}, {3, 2.0}, {4, 2.4}, {5, 2.7}, {6, 2.9}, {7, 3.0}};
    return Interpolate(kPoints, words);
}

// Repeats add less than proportionally: ten occurrences count 2.5 times as much as one, and
// further ones add nothing.
double OccurrenceFactor(double occurrences) {
    static const Point kPoints[] = {{1, 1.0}, {2, 1.2}, {3, 1.5}, {4, 1.8}, {5, 2.0},
                                    {6, 2.1}, {7, 2.2}, {8, 2.3}, {9, 2.4}, {10, 2.5}};
    return Interpolate(kPoints, occurrences);
}

// Runs a whole match and leaves the results in the matcher. The base must be open (state 1), and
// the matcher serves one run at a time because the run begins by emptying it.
int FltTermsBaseRO::Match(FltTermsMatcher* matcher, const LingResult* text) {
    if (matcher == nullptr || text == nullptr) {
        return CF_ERR_INVALID_ARG;
    }
    if (state != 1) {
        return CF_ERR_MODE;
    }
    matcher->Reset();
    // Set before the text is prepared, so a text without words still leaves a matcher whose
    // GetFoundTerms reports an empty result instead of a mode error.
    matcher->base = this;
    MatchText prepared;
    if (const int code = PrepareText(text, &prepared); code != 0) {
        return code;
    }
    if (prepared.wordCount == 0) {
        return 0;
    }
    bool urls = false;
    for (int64_t i = 0; i < text->regions.size(); ++i) {
        urls |= text->regions.data()[i].type == 9;
    }
    if (urls) {
        // Zone masks per position are needed only where URL zones can differ from the range.
        if (matcher->masks.Resize(static_cast<int64_t>(prepared.wordCount)) != 0) {
            return CF_ERR_NO_MEMORY;
        }
        uint16_t* masks = matcher->masks.data();
        // Resize gives room only for the positions; they are cleared because the loop below ORs
        // bits into them.
        std::memset(masks, 0, prepared.wordCount * sizeof(uint16_t));
        for (int64_t i = 0; i < text->regions.size(); ++i) {
            const LingRegion& r = text->regions.data()[i];
            const uint16_t bit = r.type == 1 ? 0x100 : r.type == 2 ? 0x200 : r.type == 9 ? 0x400 : 0;
            if (bit == 0 || r.firstWord >= prepared.wordCount) {
                continue;
            }
            // Clips the region to the text by subtraction, so the sum cannot overflow. With 100
            // words, a region of 20 starting at 90 is more than the 10 left and ends at 100.
            const uint64_t end = r.wordCount > prepared.wordCount - r.firstWord ? prepared.wordCount
                                                                                 : r.firstWord + r.wordCount;
            for (uint64_t p = r.firstWord; p < end; ++p) {
                masks[p] |= bit;
            }
        }
    }
    ++reentrancy;
    Walker walker(this, matcher);
    // Subject first, then body, with text.counted running on through both, so the spans of the two
    // zones do not overlap.
    walker.Zone(prepared, prepared.subjectStart, prepared.subjectEnd, 0x200);
    walker.Zone(prepared, prepared.bodyStart, prepared.bodyEnd, 0x100);
    --reentrancy;
    if (walker.error() != 0) {
        return walker.error();
    }
    return matcher->Finish(prepared);
}

// Leaves catalogue alone on purpose: the caller sets it before Match, and Match calls this first.
// With base null, GetFoundTerms refuses until the next run.
void FltTermsMatcher::Reset() {
    // Emptied, not freed: the next text needs about as much room again.
    hits.Resize(0);
    terms.Resize(0);
    categories.Resize(0);
    masks.Resize(0);
    base = nullptr;
    wordCount = 0;
    primaryLanguage = secondaryLanguage = 0;
}

// Decides whether a hit satisfies the term's own rules on zone, word form and letter case. Called
// from Finish, once per hit and before overlaps are settled, so a refused hit cannot push out
// another one.
bool FltTermsMatcher::Accept(const TermHit& hit, const MatchText& text) const {
    const uint16_t f = TermFlags(hit.term);
    // Bits 0x100, 0x200 and 0x400 are the body, subject and URL zones; the term must allow at
    // least one zone the hit lies in.
    if ((hit.where & f & 0xF00) == 0) {
        return false;
    }
    if ((f & TERM_FLAG_MORPH) == 0 && (TermIdWord(hit.term) & TERM_SINGLE_LEMMA) == 0) {
        return false;
    }
    // The case rules are 1 to 5; 0 and values from 6 up mean no check.
    const uint32_t rule = f & TERM_FLAG_CAPS;
    if (rule == 0 || rule >= 6) {
        return true;
    }
    const uint8_t* words = base->TermWords(hit.term);
    int64_t i = static_cast<int64_t>(base->TermWordCount(hit.term)) - 1;
    int64_t position = static_cast<int64_t>(hit.lastPosition);
    if (words == nullptr) {
        return true;
    }
    // Compares backwards from the last matched word, pairing text words with term words.
    while (i >= 0 && position >= 0) {
        const uint32_t t = base->FirstLemma(text, static_cast<uint64_t>(position));
        // The mask clears the two case bits, 26 and 27, before the skip lookup. A skipped word
        // uses up a text position but no term word, just as in the walk.
        if (base->IsSkipped(t & 0xF3FFFFFFu)) {
            --position;
            continue;
        }
        const uint32_t s = LoadLe32(words + 4 * i);
        const uint32_t T = (t & 0x0C000000u) >> 26;
        const uint32_t S = (s & 0x0C000000u) >> 26;
        const bool tc = IsChar(t);
        bool ok = true;
        switch (rule) {
            case 1:
                // Rule 1 compares with the case bits stored with the term. Stored 1 accepts text 1
                // or 2, stored 3 accepts 3 or 2, and stored 2 accepts only 2. A stored character
                // or 0 needs a character or 0 in the text.
                if (IsChar(s) || S == 0) {
                    ok = tc || T == 0;
                } else if (S == 1) {
                    ok = !tc && (T == 1 || T == 2);
                } else if (S == 3) {
                    ok = !tc && (T == 3 || T == 2);
                } else {
                    ok = !tc && T == 2;
                }
                break;
            case 2:
                // Rule 2 treats the first word of the term differently: it may have case value 3,
                // the later ones 1. The walk goes backwards, so the first word is the last one
                // checked and settles the result.
                if (i == 0) {
                    return tc || T == 0 || T == 3;
                }
                ok = tc || T == 0 || T == 1;
                break;
            case 3: ok = tc || T == 0 || T == 3; break;
            case 4: ok = tc || T == 0 || T == 2; break;
            case 5: ok = tc || T == 0 || T == 1; break;
        }
        if (!ok) {
            return false;
        }
        --i;
        --position;
    }
    return true;
}

// Two categories are related when their deepest common ancestor carries CATEGORY_SWALLOW; for
// equal categories that is the category itself. Finish lets one hit displace another of a
// different term only when this holds. Callers must pass a negative result on.
int FltTermsMatcher::Related(uint16_t a, uint16_t b) const {
    // Without a catalogue all categories count as related, so overlaps are settled by span and
    // flags alone.
    if (catalogue == nullptr) {
        return 1;
    }
    wobl::array<uint16_t> pa(allocator), pb(allocator);
    for (int k = 0; k < 2; ++k) {
        wobl::array<uint16_t>& path = k == 0 ? pa : pb;
        const CatalogueCategory* c = cf_catalogue_get(catalogue, k == 0 ? a : b);
        if (c == nullptr) {
            vex_log_false_condition(kMatcherSource, 507, "category");
            return CF_ERR_BAD_DATA;
        }
        for (; c != nullptr; c = cf_category_parent(c)) {
            if (path.Append(&c->id, 1) != 0) {
                return CF_ERR_NO_MEMORY;
            }
        }
        // The paths were gathered from the category upwards; reversed, both begin at the top and
        // can be compared level by level.
        std::reverse(path.data(), path.data() + path.size());
    }
    const int64_t n = std::min(pa.size(), pb.size());
    if (n == 0 || pa.data()[0] != pb.data()[0]) {
        return 0;
    }
    int64_t deepest = 0;
    // Paths 1, 4, 9 and 1, 4, 7 agree up to index 1, so category 4 is the common ancestor.
    while (deepest + 1 < n && pa.data()[deepest + 1] == pb.data()[deepest + 1]) {
        ++deepest;
    }
    const CatalogueCategory* common = cf_catalogue_get(catalogue, pa.data()[deepest]);
    if (common == nullptr) {
        vex_log_false_condition(kMatcherSource, 497, "cfg");
        return CF_ERR_BAD_DATA;
    }
    return (common->info.flags & CATEGORY_SWALLOW) != 0 ? 1 : 0;
}

// Turns the raw hits into results in a fixed order: spans and acceptance, overlaps, counts per
// term, sums per category. Each sort sets up the pass after it.
int FltTermsMatcher::Finish(const MatchText& text) {
    wordCount = text.counted;
    primaryLanguage = text.primaryLanguage;
    secondaryLanguage = text.secondaryLanguage;
    TermHit* h = hits.data();
    const int64_t n = hits.size();
    for (int64_t k = 0; k < n; ++k) {
        const uint64_t words = base->TermWordCount(h[k].term);
        // A three-word term ending at 5 covers [2, 5). The guard keeps the unsigned subtraction
        // from wrapping.
        h[k].start = h[k].end >= words ? h[k].end - words : 0;
        h[k].rejected = Accept(h[k], text) ? 0 : 1;
    }
    // With equal starts the shorter span comes first, so a longer hit meets the ones it contains
    // when its turn comes.
    std::sort(h, h + n, [](const TermHit& a, const TermHit& b) {
        if (a.start != b.start) {
            return a.start < b.start;
        }
        if (a.end - a.start != b.end - b.start) {
            return a.end - a.start < b.end - b.start;
        }
        return (TermIdWord(a.term) & TERM_ID_MASK) < (TermIdWord(b.term) & TERM_ID_MASK);
    });
    uint64_t maxEnd = 0;
    int64_t groupStart = 0;
    // Sweeps over chains of overlapping spans; maxEnd is the furthest end so far and groupStart
    // the first hit of the chain. For [0, 3), [2, 5), [5, 6) the second joins the first, since 2 <
    // 3, and the third starts a new group, since 5 is not below 5.
    for (int64_t k = 0; k < n; ++k) {
        TermHit& q = h[k];
        if (q.rejected != 0) {
            continue;
        }
        if (q.start < maxEnd) {
            for (int64_t j = groupStart; j < k; ++j) {
                TermHit& r = h[j];
                if (r.rejected != 0) {
                    continue;
                }
                // 1 drops r, 2 drops q, 0 keeps both.
                int drop = 0;
                const uint32_t qi = TermIdWord(q.term), ri = TermIdWord(r.term);
                // One term can hit the same span through several walks or stored variants. One hit
                // is kept, and the one marked TERM_SECOND_VARIANT gives way.
                if (q.start == r.start && q.end == r.end) {
                    if ((qi & TERM_ID_MASK) == (ri & TERM_ID_MASK)) {
                        drop = (ri & TERM_SECOND_VARIANT) != 0 ? 1 : 2;
                    } else {
                        const int related = Related(TermCategory(q.term), TermCategory(r.term));
                        if (related < 0) {
                            return related;
                        }
                        if (related != 0) {
                            const uint16_t qf = TermFlags(q.term), rf = TermFlags(r.term);
                            const bool qAll = (qf & 0xF00) == 0xF00, rAll = (rf & 0xF00) == 0xF00;
                            const bool qMorph = (qf & 0x30) != 0, rMorph = (rf & 0x30) != 0;
                            const uint32_t qc = qf & 7, rc = rf & 7;
                            // Ranks two related terms on one span. Limited zones beat all four
                            // zone bits, then no morph bits beat some, then case rules 2 to 5 beat
                            // 1, and 1 beats 0. With q at rule 1 and r at rule 3, q is dropped;
                            // equal rules keep both, and of two different rules from 2 to 5, q
                            // stays.
                            if (qAll != rAll) {
                                drop = qAll ? 2 : 1;
                            } else if (qMorph != rMorph) {
                                drop = qMorph ? 2 : 1;
                            } else if (qc == rc) {
                                drop = 0;
                            } else if (qc == 0) {
                                drop = 2;
                            } else if (qc != 1) {
                                drop = 1;
                            } else {
                                drop = rc != 0 ? 2 : 1;
                            }
                        }
                    }
                } else if (q.start <= r.start && r.end <= q.end) {
                    // q contains r, so the shorter r gives way if the categories are related.
                    // Spans that only partly overlap reach none of these branches and both stay.
                    const int related = Related(TermCategory(q.term), TermCategory(r.term));
                    if (related < 0) {
                        return related;
                    }
                    drop = related != 0 ? 1 : 0;
                } else if (r.start <= q.start && q.end <= r.end) {
                    const int related = Related(TermCategory(r.term), TermCategory(q.term));
                    if (related < 0) {
                        return related;
                    }
                    drop = related != 0 ? 2 : 0;
                }
                if (drop == 1) {
                    r.rejected = 1;
                } else if (drop == 2) {
                    q.rejected = 1;
                }
            }
        } else {
            groupStart = k;
        }
        maxEnd = std::max(maxEnd, q.end);
    }
    // Brings hits of one term, and terms of one category, next to each other, so the passes below
    // need to look only at the last entry they appended.
    std::sort(h, h + n, [](const TermHit& a, const TermHit& b) {
        const uint16_t ca = TermCategory(a.term), cb = TermCategory(b.term);
        if (ca != cb) {
            return ca < cb;
        }
        return (TermIdWord(a.term) & TERM_ID_MASK) < (TermIdWord(b.term) & TERM_ID_MASK);
    });
    for (int64_t k = 0; k < n; ++k) {
        if (h[k].rejected != 0) {
            continue;
        }
        TermScore* last = terms.size() != 0 ? &terms.data()[terms.size() - 1] : nullptr;
        if (last != nullptr &&
            (TermIdWord(last->term) & TERM_ID_MASK) == (TermIdWord(h[k].term) & TERM_ID_MASK)) {
            // Further hits only raise the count; position and length stay those of the hit that
            // opened the entry.
            ++last->occurrences;
            continue;
        }
        const TermScore score{h[k].term, 1, 0.0, h[k].lastPosition, h[k].end - h[k].start};
        if (terms.Append(&score, 1) != 0) {
            return CF_ERR_NO_MEMORY;
        }
    }
    const double l = TextFactor(static_cast<double>(wordCount));
    for (int64_t k = 0; k < terms.size(); ++k) {
        TermScore& t = terms.data()[k];
        const uint16_t category = TermCategory(t.term);
        // Terms arrive grouped by category, so a changed id means a new category and no search is
        // needed.
        if (categories.size() == 0 || categories.data()[categories.size() - 1].categoryId != category) {
            const CategoryScore c{0.0, 0.0, 0, category};
            if (categories.Append(&c, 1) != 0) {
                return CF_ERR_NO_MEMORY;
            }
        }
        CategoryScore& c = categories.data()[categories.size() - 1];
        // A term of weight 10 found twice with three words scores 10 * 1.2 * 2.0 = 24; in a text
        // of 300 words the divisor 1.5 makes it 16.
        const double score = TermWeight(t.term) * OccurrenceFactor(static_cast<double>(t.occurrences)) *
                             LengthFactor(static_cast<double>(t.length));
        const uint16_t flags = TermFlags(t.term);
        if ((flags & TERM_FLAG_SUPPL) != 0) {
            c.supplementary += score;
        } else {
            c.main += score;
        }
        t.score = score / l;
        // Counts distinct strict terms, not their occurrences.
        if ((flags & TERM_FLAG_STRICT) != 0) {
            ++c.strictCount;
        }
    }
    // The sums were built from undivided scores, so the text factor is applied here exactly once.
    for (int64_t k = 0; k < categories.size(); ++k) {
        categories.data()[k].main /= l;
        categories.data()[k].supplementary /= l;
    }
    return 0;
}

// Returns the full number of categories even when capacity is smaller or out is null, so a caller
// can ask for the size first.
uint64_t FltTermsMatcher::GetCategories(CategoryMatch* out, uint64_t capacity) const {
    const uint64_t count = CategoryCount();
    if (out != nullptr) {
        for (uint64_t i = 0; i < count && i < capacity; ++i) {
            const CategoryScore& c = categories.data()[i];
            out[i] = {c.strictCount, c.main, c.supplementary, c.categoryId};
        }
    }
    return count;
}

// Copies the surviving terms with their text into the caller's records and returns the full count.
// The text and allocator fields of each record are read before they are written, so records must
// come in zeroed or from an earlier fill. After an error, the records already filled still own
// their texts.
int64_t FltTermsMatcher::GetFoundTerms(FoundTermInfo* summary, FoundTerm* out, uint64_t capacity) {
    if (base == nullptr || base->state != 1) {
        return CF_ERR_MODE;
    }
    if (summary != nullptr) {
        *summary = {wordCount, primaryLanguage, secondaryLanguage};
    }
    const uint64_t count = FoundTermCount();
    if (out == nullptr || capacity == 0) {
        return static_cast<int64_t>(count);
    }
    for (uint64_t i = 0; i < count && i < capacity; ++i) {
        FoundTerm& f = out[i];
        // A text this matcher's allocator gave an earlier fill is written over in place.
        size_t capacityBytes = f.text != nullptr && f.allocator == allocator ? f.textCapacity : 0;
        if (capacityBytes == 0) {
            if (f.text != nullptr && f.allocator != nullptr) {
                VEXFree(f.allocator, f.text);
            }
            f.text = nullptr;
        }
        const TermScore& t = terms.data()[i];
        // Bytes 8 to 15 of the stored record are the attributes, from the category to the weight.
        std::memcpy(&f.attributes, t.term + 8, 8);
        f.occurrences = t.occurrences;
        f.score = t.score;
        f.lastPosition = t.lastPosition;
        f.length = t.length;
        f.allocator = allocator;
        if (f.text == nullptr) {
            capacityBytes = 512;
            f.text = static_cast<char*>(VEXMalloc(allocator, capacityBytes));
            if (f.text == nullptr) {
                f.textCapacity = 0;
                return CF_ERR_NO_MEMORY;
            }
        }
        // Text and capacity go in by address because the call may change both; the new capacity is
        // stored so that a later fill knows the room it has.
        const int code = base->TermText(&f.text, &capacityBytes, t.term);
        f.textCapacity = f.text != nullptr ? capacityBytes : 0;
        if (code != 0) {
            return code;
        }
    }
    return static_cast<int64_t>(count);
}

// allcnt includes the rejected hits, while cnt at the end counts only those listed. Call it after
// Finish, which sets the spans and the rejected marks.
void FltTermsMatcher::LogFoundTerms(const char* tag) const {
    if (!vex_log_enabled(VEX_LOG_FLOOD)) {
        return;
    }
    vex_log_flood("FltTermsMatcher::LogFoundTerms [%s] allcnt=%u", tag, static_cast<unsigned>(hits.size()));
    unsigned written = 0;
    for (int64_t k = 0; k < hits.size(); ++k) {
        const TermHit& h = hits.data()[k];
        if (h.rejected != 0) {
            continue;
        }
        vex_log_flood("FltTermsMatcher::LogFoundTerms [%s] term where=0x%x len=%u [%u %u) last_coord=%u id=%u rid=%u",
                      tag, h.where, static_cast<unsigned>(h.end - h.start), static_cast<unsigned>(h.start),
                      static_cast<unsigned>(h.end), static_cast<unsigned>(h.lastPosition),
                      static_cast<unsigned>(TermIdWord(h.term) & TERM_ID_MASK),
                      static_cast<unsigned>(TermCategory(h.term)));
        ++written;
    }
    vex_log_flood("FltTermsMatcher::LogFoundTerms [%s] cnt=%u", tag, written);
}
