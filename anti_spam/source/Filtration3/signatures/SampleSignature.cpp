// Signatures of lemmatised texts and the cosine search over the stored samples.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "FltCommon.h"
#include "pcommon/convert.h"
#include "sigdb.h"

namespace {

// windows-1251 letters of each junk class, both cases.
constexpr char kCyrConsonants[] = "\xC1\xC2\xC3\xC4\xC6\xC7\xC9\xCA\xCB\xCC\xCD\xCF\xD0\xD1\xD2\xD4\xD5\xD6\xD7\xD8\xD9\xDA\xDC"
                              "\xE1\xE2\xE3\xE4\xE6\xE7\xE9\xEA\xEB\xEC\xED\xEF\xF0\xF1\xF2\xF4\xF5\xF6\xF7\xF8\xF9\xFA\xFC";
// A subset of kCyrConsonants: a letter listed here lengthens both runs, and this class has the
// lower limit, 3 against 5.
constexpr char kCyrHard[] = "\xC1\xC2\xC3\xC4\xC6\xC7\xC9\xCA\xCF\xD2\xD4\xD5\xD6\xD7\xD8\xD9\xDA\xDC"
                        "\xE1\xE2\xE3\xE4\xE6\xE7\xE9\xEA\xEF\xF2\xF4\xF5\xF6\xF7\xF8\xF9\xFA\xFC";
// S and W are in no Latin class, so either one ends a Latin run; Y counts as a vowel.
constexpr char kLatConsonants[] = "BCDFGHJKLMNPQRTVXZbcdfghjklmnpqrtvxz";
constexpr char kLatVowels[] = "AEIOUYaeiouy";
constexpr char kCyrVowels[] = "\xC0\xC5\xA8\xC8\xCE\xD3\xDB\xDD\xDE\xDF\xE0\xE5\xB8\xE8\xEE\xF3\xFB\xFD\xFE\xFF";
constexpr char kAeuy[] = "AEUYaeuy";

// The junk classes of every byte, one bit per class in the order above: a word is checked once
// per byte instead of once per byte and class.
struct JunkClasses {
    uint8_t bits[256] = {};
    constexpr JunkClasses() {
        const char* const sets[] = {kCyrConsonants, kCyrHard, kLatConsonants, kLatVowels, kCyrVowels, kAeuy};
        for (int k = 0; k < 6; ++k) {
            // The cast keeps letters above 0x7F from becoming negative indexes where char is
            // signed. 'A' is in sets 3 and 5, so its entry is 0x28.
            for (const char* p = sets[k]; *p != 0; ++p) bits[static_cast<uint8_t>(*p)] |= static_cast<uint8_t>(1u << k);
        }
    }
};
constexpr JunkClasses kJunkClasses;

// The key under which lemmas are merged and postings looked up: the id itself when config flag bit
// 0 is set, else its folded form. Merging and lookup must use the same key, or the counts would
// not fit the postings.
uint32_t Key(const SignatureDatabase* db, uint32_t id) { return (db->config.flags & 1) != 0 ? id : flt::FoldLemma(id); }

// Grows to exactly the needed count. On failure the pointer and the capacity keep their old
// values.
bool Grow(const VEXAllocator* a, void** items, uint64_t* capacity, uint64_t needed, size_t size) {
    if (needed <= *capacity) {
        return true;
    }
    void* grown = vex::ResizeBlock(a, *items, needed, size);
    if (grown == nullptr) {
        return false;
    }
    *items = grown;
    *capacity = needed;
    return true;
}

}  // namespace

// Counts the '?' symbols between '<' and '>'. The position is -1 outside a group; another '<'
// restarts it at 0, and any other id drops the group uncounted. So "< ? ? >" adds 2 and "< ? word
// ? >" adds 0.
void WildcardCounter::Feed(uint32_t id) {
    if (id >= 0x10000000u && id <= 0x1FFFFFFFu) {
        const uint8_t c = id & 0xFF;
        if (c == '<') {
            position = 0;
            return;
        }
        if (c == '?') {
            if (position != -1) {
                ++position;
            }
            return;
        }
        if (c == '>') {
            if (position >= 0) {
                total += static_cast<uint64_t>(position);
            }
            position = -1;
            return;
        }
    }
    position = -1;
}

// Returns 1 for a word not worth a feature. The text must be in the 8-bit code page of the class
// table; a negative length means zero-terminated. Rules 0x80000000 turns the check off and 0 turns
// on every rule. Bit 0 rejects words over 30 bytes, bits 1 to 6 over-long runs of one class, bit 7
// an all-digit word at the end of the subject.
int IsJunkWord(uint32_t rules, const char* text, int64_t length, int lastSubjectWord) {
    if (rules == 0x80000000u) {
        return 0;
    }
    if (rules == 0) {
        rules = 0xFF;
    }
    const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    if ((rules & 1) != 0 && n > 30) {
        return 1;
    }
    // Rule bit k + 1 enables junk class k; a disabled class never starts a run.
    const uint8_t active = static_cast<uint8_t>((rules >> 1) & 0x3F);
    // The longest run allowed per class, in bit order. "length" fails on the four consonants
    // "ngth" (limit 3), and "queue" on "ueue", a run of 4 in the last class (limit 2).
    static constexpr int kLimits[6] = {5, 3, 3, 3, 3, 2};
    int runs[6] = {};
    // An empty word does not count as digits.
    bool digits = n != 0;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        digits &= c >= '0' && c <= '9';
        const uint8_t classes = kJunkClasses.bits[c] & active;
        bool over = false;
#pragma GCC unroll 6
        for (int k = 0; k < 6; ++k) {
            runs[k] = (classes >> k & 1) != 0 ? runs[k] + 1 : 0;
            over |= runs[k] > kLimits[k];
        }
        if (over) {
            return 1;
        }
    }
    return (rules & 128) != 0 && lastSubjectWord != 0 && digits ? 1 : 0;
}

// Puts the first lemma of each usable word into scratch, which must have room for one entry per
// word of the text. Stop words raise considered but not kept; junk words and symbols raise
// neither. They are still fed to the wildcard counter, since it depends on the unbroken sequence.
// Returns -1 when fewer than minWords lemmas were kept, with the outputs already set.
int sigdb_collect_lemmas(SignatureDatabase* db, CollectedLemma* scratch, const LingResult* text, uint64_t* kept,
                         uint64_t* considered, uint64_t* wildcards) {
    *kept = *considered = 0;
    WildcardCounter counter;
    const bool junk = db->config.junkRules != 0x80000000u;
    const LingRegion* subject = nullptr;
    for (int64_t r = 0; r < text->regions.size(); ++r) {
        if (text->regions.data()[r].type == 2) {
            subject = &text->regions.data()[r];
        }
    }
    auto inSubject = [&](uint64_t i) {
        // Subtracting instead of adding firstWord and wordCount cannot overflow, as i is already
        // known to be no smaller.
        return subject != nullptr && i >= subject->firstWord && i - subject->firstWord < subject->wordCount;
    };
    const uint64_t n = text->WordCount();
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t id = text->GetLemma(i, 0);
        if (id == 0 || id == 0xFFFFFFFFu) {
            continue;
        }
        if (StopListContains(db->stopList, id, 2) != 0) {
            ++*considered;
            counter.Feed(id);
            continue;
        }
        if (junk && db->processor != nullptr) {
            // With a subject of words 0 to 2, this is true for word 2 alone: it is inside and word
            // 3 is not.
            const bool last = inSubject(i) && !inSubject(i + 1);
            const int len = db->processor->LemmaText(id, db->text, sizeof db->text);
            if (len > 0) {
                int64_t m = static_cast<int64_t>(std::strlen(db->text));
                if (db->processor->IsUtf8Mode()) {
                    // The junk table is indexed by single 8-bit letters, so UTF-8 text is
                    // converted first and its length replaced.
                    m = cp_utf8_to_8bit_inplace(db->text, m, 4);
                }
                if (IsJunkWord(db->config.junkRules, db->text, m, last ? 1 : 0) != 0) {
                    counter.Feed(id);
                    continue;
                }
            }
        }
        if ((id >> 28) == 1) {
            counter.Feed(id);
            continue;
        }
        // The mask clears bits 26 and 27 of the id, so 0x0C000123 is kept as 0x00000123. The word
        // index is stored to break ties when ranking.
        scratch[(*kept)++] = {id & 0xF3FFFFFFu, 1, i};
        ++*considered;
        counter.Feed(id);
    }
    *wildcards = counter.Total();
    return db->config.minWords != 0 && *kept < db->config.minWords ? -1 : 0;
}

// Merges equal keys in place and ranks the result: numbers first, then lemmas, both by falling
// count and then by first appearance. For words A B A 5 5 it gives 5 (2), A (2), B (1), with
// numberTotal 2, numberDistinct 1 and lastIndex 2. kept must be at least 1, or lastIndex wraps
// below zero; sigdb_make_signature checks that first.
int sigdb_rank_lemmas(SignatureDatabase* db, CollectedLemma* scratch, const LingResult*, uint64_t kept,
                      uint64_t* numberDistinct, uint64_t* numberTotal, uint64_t* lastIndex) {
    // Brings equal keys together, which the merge below needs as it compares with the last merged
    // entry alone.
    std::sort(scratch, scratch + kept,
              [db](const CollectedLemma& a, const CollectedLemma& b) { return Key(db, a.id) > Key(db, b.id); });
    uint64_t merged = 0;
    *numberTotal = 0;
    for (uint64_t i = 0; i < kept; ++i) {
        if ((scratch[i].id >> 28) == 2) {
            ++*numberTotal;
        }
        if (merged != 0 && Key(db, scratch[merged - 1].id) == Key(db, scratch[i].id)) {
            ++scratch[merged - 1].count;
            scratch[merged - 1].firstWord = std::min(scratch[merged - 1].firstWord, scratch[i].firstWord);
            continue;
        }
        scratch[merged++] = scratch[i];
    }
    *numberDistinct = 0;
    for (uint64_t i = 0; i < merged; ++i) {
        *numberDistinct += (scratch[i].id >> 28) == 2 ? 1 : 0;
    }
    *lastIndex = merged - 1;
    // sigdb_make_signature relies on this split: entries before numberDistinct are numbers, those
    // from there on are lemmas.
    std::sort(scratch, scratch + merged, [](const CollectedLemma& a, const CollectedLemma& b) {
        const bool na = (a.id >> 28) == 2, nb = (b.id >> 28) == 2;
        if (na != nb) {
            return na;
        }
        if (a.count != b.count) {
            return a.count > b.count;
        }
        return a.firstWord < b.firstWord;
    });
    return 0;
}

namespace {

// The feature counts start at 0 and are left to the caller. The extra element keeps either array
// from having zero length. The record is zeroed, so a half-built signature can go to
// sigdb_free_signature.
SampleSignature* NewSignature(const VEXAllocator* a, uint64_t lemmas, uint64_t numbers) {
    auto* s = static_cast<SampleSignature*>(VEXCalloc(a, sizeof(SampleSignature)));
    if (s == nullptr) {
        return nullptr;
    }
    s->lemmaFeatures = vex::NewZeroedArray<SignatureFeature>(a, lemmas + 1);
    s->numberFeatures = vex::NewZeroedArray<SignatureFeature>(a, numbers + 1);
    if (s->lemmaFeatures == nullptr || s->numberFeatures == nullptr) {
        sigdb_free_signature(a, s);
        return nullptr;
    }
    return s;
}

// Stores the sum of squares without taking the root; the search takes one root of the product of
// both norms. With power 0.5, counts 4 and 9 give 4 + 9 = 13.
void Norm(SampleSignature* s, double power) {
    s->norm = 0;
    for (uint64_t i = 0; i < s->lemmaFeatureCount; ++i) {
        const double v = std::pow(static_cast<double>(s->lemmaFeatures[i].count), power);
        s->norm += v * v;
    }
    for (uint64_t i = 0; i < s->numberFeatureCount; ++i) {
        const double v = std::pow(static_cast<double>(s->numberFeatures[i].count), power);
        s->norm += v * v;
    }
}

// Strips the type bits from a number lemma: 0x20000005 gives 5.
uint64_t NumberValue(uint32_t x) { return x >= 0x30000000u ? (x & 0x3FFFFu) : (x & 0x3FFFFFFu); }

// Reads a signature written out as text: word count, distinct count, then pairs of feature and
// count. "120 80 pill 3 55 2" gives 120 words, 80 distinct, a lemma counted 3 times and the number
// 55 counted twice. Without two leading numbers the result is null; a pair whose count is not a
// number is skipped, and so is an odd last word.
SampleSignature* FromCompressed(SignatureDatabase* db, const LingResult* text) {
    const uint64_t n = text->WordCount();
    if (n < 2 || (text->GetLemma(0, 0) >> 28) != 2 || (text->GetLemma(1, 0) >> 28) != 2) {
        return nullptr;
    }
    const uint64_t pairs = n >= 4 ? (n - 2) / 2 : 0;
    // Both arrays have room for every pair, as a pair may turn out to be either kind.
    SampleSignature* s = NewSignature(db->allocator, pairs, pairs);
    if (s == nullptr) {
        return nullptr;
    }
    s->wordCount = NumberValue(text->GetLemma(0, 0));
    s->distinctCount = NumberValue(text->GetLemma(1, 0));
    for (uint64_t p = 0; p < pairs; ++p) {
        const uint64_t w = 2 + 2 * p;
        uint32_t m = text->GetLemma(w, 0);
        const uint32_t c = text->GetLemma(w + 1, 0);
        if (m == 0 || m == 0xFFFFFFFFu || (c >> 28) != 2) {
            continue;
        }
        if ((m >> 28) == 2) {
            s->numberFeatures[s->numberFeatureCount++] = {m & 0xF3FFFFFFu, NumberValue(c)};
            continue;
        }
        // When keys are not folded, the first lemma below 0x10000000 replaces the word's first
        // lemma; if there is none, the first one stays.
        if ((db->config.flags & 1) != 0) {
            for (int64_t k = 0; k < text->GetLemmaCount(w); ++k) {
                if (text->GetLemma(w, static_cast<uint64_t>(k)) < 0x10000000u) {
                    m = text->GetLemma(w, static_cast<uint64_t>(k));
                    break;
                }
            }
        }
        s->lemmaFeatures[s->lemmaFeatureCount++] = {m & 0xF3FFFFFFu, NumberValue(c)};
    }
    Norm(s, db->config.power);
    s->primaryLanguage = text->primaryLanguage;
    s->secondaryLanguage = text->secondaryLanguage;
    return s;
}

}  // namespace

void sigdb_free_signature(const VEXAllocator* allocator, SampleSignature* s) {
    if (s == nullptr) {
        return;
    }
    VEXFree(allocator, s->lemmaFeatures);
    VEXFree(allocator, s->numberFeatures);
    VEXFree(allocator, s);
}

// Flag bit 1 reads the text as a compressed signature, bit 0 keeps all features instead of the top
// ones. Null means no words, too few usable ones or no memory. The caller frees the result with
// the database's allocator. The ranking works in a buffer of the database, so two threads must not
// do this on one database at once.
SampleSignature* sigdb_make_signature(SignatureDatabase* db, const LingResult* text, uint32_t flags) {
    if (db == nullptr || text == nullptr || text->WordCount() == 0) {
        return nullptr;
    }
    if ((flags & 2) != 0) {
        return FromCompressed(db, text);
    }
    if (!Grow(db->allocator, reinterpret_cast<void**>(&db->collected), &db->collectedCapacity, text->WordCount(),
              sizeof(CollectedLemma))) {
        return nullptr;
    }
    uint64_t kept, considered, wildcards;
    if (sigdb_collect_lemmas(db, db->collected, text, &kept, &considered, &wildcards) != 0 || kept == 0) {
        return nullptr;
    }
    uint64_t numberDistinct, numberTotal, lastIndex;
    sigdb_rank_lemmas(db, db->collected, text, kept, &numberDistinct, &numberTotal, &lastIndex);
    const uint64_t half2 = 2 * uint64_t{db->config.featureHalf};
    // Divides 2 * featureHalf places between lemmas and numbers by the share of words that are not
    // numbers. With 100 places, shareFactor 1, 200 kept words and 50 numbers among them, the share
    // is 0.75: b is 75, raised to 76, which leaves 24 places for numbers.
    const double share = (1.0 - static_cast<double>(numberTotal) / static_cast<double>(kept)) * db->config.shareFactor;
    uint64_t b = static_cast<uint64_t>(std::max(0.0, std::trunc(share * static_cast<double>(half2))));
    if (b < half2) {
        ++b;
    }
    const uint64_t merged = lastIndex + 1;
    const uint64_t lemmaAvailable = merged - numberDistinct;
    const bool all = (flags & 1) != 0;
    const uint64_t lemmas = all ? lemmaAvailable : std::min(lemmaAvailable, b);
    // When shareFactor pushes b above the number of places, the numbers are not limited at all.
    const uint64_t numbers = all || b > half2 ? numberDistinct : std::min(numberDistinct, half2 - std::min(b, half2));
    SampleSignature* s = NewSignature(db->allocator, lemmas, numbers);
    if (s == nullptr) {
        return nullptr;
    }
    for (uint64_t i = 0; i < lemmas; ++i) {
        s->lemmaFeatures[i] = {db->collected[numberDistinct + i].id, db->collected[numberDistinct + i].count};
    }
    for (uint64_t i = 0; i < numbers; ++i) {
        s->numberFeatures[i] = {db->collected[i].id, db->collected[i].count};
    }
    s->lemmaFeatureCount = lemmas;
    s->numberFeatureCount = numbers;
    Norm(s, db->config.power);
    // wordCount includes stop words, while distinctCount below has just the merged features.
    s->wordCount = considered;
    s->distinctCount = lastIndex + 1;
    s->wildcards = wildcards;
    s->primaryLanguage = text->primaryLanguage;
    s->secondaryLanguage = text->secondaryLanguage;
    return s;
}

// The postings of a key: loaded ones (a range of the loaded postings) and added ones.
struct KeyPostings {
    // Points into the database, not owned. A loaded posting is 16 little-endian bytes: sample
    // index, then count.
    const uint8_t* loaded = nullptr;
    uint64_t loadedCount = 0;
    const Posting* added = nullptr;
    uint64_t addedCount = 0;
};

// Finds the key by binary search in both the loaded and the added keys, so both must be in
// ascending id order; a key may be in either or both. A loaded key takes 20 bytes: id, index of
// its first posting, number of postings. The pointers hold as long as the database's arrays do.
KeyPostings sigdb_postings(const SignatureDatabase* db, uint32_t key) {
    KeyPostings out;
    uint64_t low = 0, high = db->keyCount;
    while (low < high) {
        const uint64_t mid = (low + high) / 2;
        const uint32_t v = flt::LoadLe32(db->keys + 20 * mid);
        if (v == key) {
            const uint64_t first = flt::LoadLe64(db->keys + 20 * mid + 4);
            out.loaded = db->postings + 16 * first;
            out.loadedCount = flt::LoadLe64(db->keys + 20 * mid + 12);
            break;
        }
        if (v < key) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    const AddedKey* end = db->added + db->addedCount;
    const AddedKey* it = std::lower_bound(static_cast<const AddedKey*>(db->added), end, key,
                                          [](const AddedKey& k, uint32_t id) { return k.id < id; });
    if (it != end && it->id == key) {
        out.added = it->postings;
        out.addedCount = it->count;
    }
    return out;
}

// Scores samples by the cosine of their counts, raised to config.power, with those of the
// signature, and returns the best sample per category in category order. A list passed in is
// reused; if memory runs out it is emptied, stays with the caller, and null is returned. Slots and
// other work arrays belong to the database, so searches on one database must not overlap.
SampleMatchList* sigdb_find_similar(SignatureDatabase* db, const SampleSignature* signature, SampleMatchList* list) {
    if (db == nullptr || signature == nullptr) {
        return nullptr;
    }
    const VEXAllocator* a = db->allocator;
    const bool ownList = list == nullptr;
    if (ownList) {
        list = static_cast<SampleMatchList*>(VEXCalloc(a, sizeof(SampleMatchList)));
        if (list == nullptr) {
            return nullptr;
        }
        list->allocator = a;
        list->items = vex::NewArray<SampleMatch>(a, 100);
        if (list->items == nullptr) {
            VEXFree(a, list);
            return nullptr;
        }
        list->capacity = 100;
    }
    list->count = 0;
    const uint64_t n = db->sampleCount;
    if (n == 0) {
        return list;
    }
    auto fail = [&]() -> SampleMatchList* {
        if (ownList) {
            sample_match_list_free(list);
            return nullptr;
        }
        list->count = 0;
        return nullptr;
    };
    if (n > db->slotCapacity) {
        VEXFree(a, db->slots);
        VEXFree(a, db->touched);
        // Cleared before allocating, so that after a failure the next search allocates again.
        db->slotCapacity = 0;
        db->slots = vex::NewZeroedArray<SignatureDatabase::SearchSlot>(a, n);
        db->touched = vex::NewArray<uint64_t>(a, n);
        if (db->slots == nullptr || db->touched == nullptr) {
            return fail();
        }
        db->slotCapacity = n;
        db->stamp = 0;
    }
    // Holds the sample count plus one, so 0 can mean "not built"; the list is rebuilt when the
    // number of samples changes.
    if (db->wildcardsFor != n + 1) {
        VEXFree(a, db->wildcardSamples);
        db->wildcardSamples = vex::NewArray<uint64_t>(a, n);
        if (db->wildcardSamples == nullptr) {
            db->wildcardsFor = 0;
            return fail();
        }
        db->wildcardCount = 0;
        for (uint64_t c = 0; c < n; ++c) {
            if (flt::LoadLe64(db->samples + 64 * c + 16) != 0) {
                db->wildcardSamples[db->wildcardCount++] = c;
            }
        }
        db->wildcardsFor = n + 1;
    }
    // A slot is current when its stamp equals this one, which saves clearing all slots per search.
    // When the stamp wraps to 0 the old stamps are erased, or they could match again.
    if (++db->stamp == 0) {
        for (uint64_t c = 0; c < db->slotCapacity; ++c) {
            db->slots[c].stamp = 0;
        }
        db->stamp = 1;
    }
    SignatureDatabase::SearchSlot* slots = db->slots;
    uint64_t touchedCount = 0;
    const uint64_t* wild = db->wildcardSamples;
    const uint64_t wildCount = db->wildcardCount;
    const double power = db->config.power;
    for (int pass = 0; pass < 2; ++pass) {
        const SignatureFeature* features = pass == 0 ? signature->lemmaFeatures : signature->numberFeatures;
        const uint64_t count = pass == 0 ? signature->lemmaFeatureCount : signature->numberFeatureCount;
        for (uint64_t k = 0; k < count; ++k) {
            const double f = static_cast<double>(features[k].count);
            const double fp = std::pow(f, power);
            const KeyPostings p = sigdb_postings(db, Key(db, features[k].id));
            // Walks three ascending lists together, taking the lowest sample index each time.
            // Loaded {2, 5}, added {5, 9} and wildcard {7} are visited as 2, 5, 7, 9, and at 5
            // both counts add up. Wildcard samples are visited even without the feature, as they
            // may still stand in for it.
            uint64_t i = 0, j = 0, w = 0;
            for (;;) {
                uint64_t c = UINT64_MAX;
                if (i < p.loadedCount) {
                    c = std::min(c, flt::LoadLe64(p.loaded + 16 * i));
                }
                if (j < p.addedCount) {
                    c = std::min(c, p.added[j].sample);
                }
                if (w < wildCount) {
                    c = std::min(c, wild[w]);
                }
                if (c == UINT64_MAX) {
                    break;
                }
                double s = 0;
                while (i < p.loadedCount && flt::LoadLe64(p.loaded + 16 * i) == c) {
                    s += static_cast<double>(flt::LoadLe64(p.loaded + 16 * i + 8));
                    ++i;
                }
                while (j < p.addedCount && p.added[j].sample == c) {
                    s += static_cast<double>(p.added[j].count);
                    ++j;
                }
                while (w < wildCount && wild[w] == c) {
                    ++w;
                }
                // The cursors have already moved past c, so skipping an index out of range cannot
                // stall the loop.
                if (c >= n) {
                    continue;
                }
                SignatureDatabase::SearchSlot& slot = slots[c];
                if (slot.stamp != db->stamp) {
                    slot.stamp = db->stamp;
                    slot.dot = 0;
                    // Worked on as a copy, because spending wildcards below changes the counts and
                    // the norm for this search alone.
                    slot.copy = sigdb_sample(db, c);
                    db->touched[touchedCount++] = c;
                }
                SampleRecord& copy = slot.copy;
                // Wildcards of the sample fill in occurrences it lacks. With f = 3, s = 1 and 5
                // wildcards, t is 2: s becomes 3, wordCount grows by 2 and 3 wildcards remain for
                // later features. The norm swaps the old term for the new one, so it still fits
                // the dot product.
                if (copy.wildcards > 0 && s < f) {
                    const double t = std::min(static_cast<double>(copy.wildcards), f - s);
                    copy.wordCount += static_cast<uint64_t>(t);
                    if (s == 0) {
                        ++copy.distinctCount;
                    }
                    copy.norm += std::pow(s + t, 2 * power) - std::pow(s, 2 * power);
                    copy.wildcards -= static_cast<uint64_t>(t);
                    s += t;
                }
                slot.dot += std::pow(s, power) * fp;
            }
        }
    }
    // A sample no feature reached has a dot product of 0 and never passes the threshold.
    const double ws = static_cast<double>(signature->wordCount), ds = static_cast<double>(signature->distinctCount);
    for (uint64_t t = 0; t < touchedCount; ++t) {
        const uint64_t c = db->touched[t];
        const SampleRecord& copy = slots[c].copy;
        const double w = static_cast<double>(copy.wordCount), d = static_cast<double>(copy.distinctCount);
        // Compares lengths as the difference over the mean: 80 words against 120 give 40 * 2 / 200
        // = 0.4. The zero checks come first to avoid dividing by zero.
        if (w + ws == 0 || d + ds == 0 || std::fabs(w - ws) * 2 / (w + ws) > db->config.wordTolerance ||
            std::fabs(d - ds) * 2 / (d + ds) > db->config.distinctTolerance) {
            continue;
        }
        const double denominator = std::sqrt(copy.norm * signature->norm);
        // Written as a negation so that a NaN is dropped too.
        if (!(denominator > 0)) {
            continue;
        }
        const double similarity = slots[c].dot / denominator;
        // Rounding may lift a cosine slightly above 1; a larger excess is logged, but the match is
        // kept.
        if (similarity >= 1.001) {
            vex_log_false_condition("Filtration3/signatures/sigdb", 349, "image < 1.001");
        }
        if (similarity > 0.1) {
            if (list->count == list->capacity) {
                auto* grown = vex::ResizeArray(list->allocator, list->items, list->capacity + 100);
                if (grown == nullptr) {
                    return fail();
                }
                list->items = grown;
                list->capacity += 100;
            }
            // The last field points into the sample record itself, so a match must not outlive the
            // database's samples.
            list->items[list->count++] = {copy.categoryId, similarity, c, db->samples + 64 * c + 40};
        }
    }
    std::sort(list->items, list->items + list->count, [](const SampleMatch& x, const SampleMatch& y) {
        return x.categoryId != y.categoryId ? x.categoryId < y.categoryId : x.sample < y.sample;
    });
    uint64_t kept = 0;
    // Equal categories are adjacent after the sort. The strict comparison lets the lower sample
    // index win a tie: samples 1, 7 and 8 with 0.4, 0.9 and 0.9 leave sample 7.
    for (uint64_t i = 0; i < list->count; ++i) {
        if (kept != 0 && list->items[kept - 1].categoryId == list->items[i].categoryId) {
            if (list->items[i].similarity > list->items[kept - 1].similarity) {
                list->items[kept - 1] = list->items[i];
            }
            continue;
        }
        list->items[kept++] = list->items[i];
    }
    list->count = kept;
    return list;
}

// Copies the array, but the items' pointers still lead into the database they came from. An empty
// list gives a copy with null items and capacity 0.
SampleMatchList* sample_match_list_clone(const SampleMatchList* list) {
    if (list == nullptr) {
        return nullptr;
    }
    auto* copy = static_cast<SampleMatchList*>(VEXCalloc(list->allocator, sizeof(SampleMatchList)));
    if (copy == nullptr) {
        return nullptr;
    }
    copy->allocator = list->allocator;
    if (list->count != 0) {
        copy->items = vex::NewArray<SampleMatch>(list->allocator, list->count);
        if (copy->items == nullptr) {
            VEXFree(list->allocator, copy);
            return nullptr;
        }
        std::memcpy(copy->items, list->items, list->count * sizeof(SampleMatch));
    }
    copy->capacity = copy->count = list->count;
    return copy;
}

int sample_match_list_free(SampleMatchList* list) {
    if (list != nullptr) {
        VEXFree(list->allocator, list->items);
        VEXFree(list->allocator, list);
    }
    return 0;
}
