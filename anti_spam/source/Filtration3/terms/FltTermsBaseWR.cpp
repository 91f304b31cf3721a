/*
 * Builds a terms base in memory and writes it into a database storage. Init makes 16 empty root
 * indexes, one for each value of a word id's top four bits. Add turns a text into word ids, walks
 * or extends the index tree along them and stores the term. PrepareSave adds cross references,
 * turns object numbers into byte offsets and hands the sections to stream writers. References hold
 * object numbers until the save and offsets after it, so status takes terms only at 1 and then
 * moves to 2 (full form), 3 (transfer form) or 4 (failed preparation).
 */
#include "FltTermsBaseWR.h"

#include <cstring>

#include "DIdavo/vex_log.h"
#include "FltCommon.h"
#include "filter_limits.h"

using flt::LoadLe16;
using flt::LoadLe32;
using flt::StoreLe32;

namespace {

constexpr const char* kSource = "Filtration3/terms/FltTermsBaseWR";

// Index keys are folded ids, so terms that differ only in what folding drops share one index path
// and are told apart later by CompareTerms. AddToIndex picks the root from the raw id and
// PrepareNode from the stored key; the two agree only as long as folding keeps the top four bits.
uint32_t KeyOf(uint32_t id) { return flt::FoldLemma(id); }

// Word ids compared with their capitalisation bits: form bits only are ignored.
uint32_t CapsKey(uint32_t id) { return id >= 0x30000000u ? (id & 0xFC03FFFFu) : id; }

// Compares a new term's setting a with a stored term's b: 0 for equal, 2 when the new one is the
// broadest, -2 when the stored one is, 1 for neither. With broadest 0xF00, a = 0xF00 and b = 0x400
// give 2; 0x300 and 0x100 give 1, because partly shared bits are not looked at.
int Relation(uint32_t a, uint32_t b, uint32_t broadest) {
    if (a == b) {
        return 0;
    }
    if (a == broadest) {
        return 2;
    }
    if (b == broadest) {
        return -2;
    }
    return 1;
}

}  // namespace

// Indexed by the low byte of a word id in the 0x1xxxxxxx range; bit 0 set means LemmatizeTerm
// drops the word. The last 64 entries, 0xC0-0xFF, have no initialiser and so are zero: those words
// are kept. PrepareSave writes this same table into a full base.
const uint8_t kTermsSkipTable[256] = {
#define S1 1
    // 0x00-0x20 are all skipped
    S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1,  // 00
    S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1, S1,  // 10
    S1, 0,  S1, 0,  0,  0,  0,  S1, S1, S1, 0,  0,  S1, S1, S1, S1,  // 20
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  S1, S1, S1, 0,  S1, 0,   // 30
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 40
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  S1, S1, S1, 0,  0,   // 50
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // 60
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  S1, 0,  S1, 0,  S1,  // 70
    0,  0,  S1, 0,  S1, S1, S1, S1, 0,  0,  0,  S1, 0,  0,  0,  0,   // 80
    0,  0,  S1, S1, S1, S1, S1, S1, S1, S1, 0,  S1, 0,  0,  0,  0,   // 90
    S1, 0,  0,  0,  0,  0,  S1, S1, 0,  S1, 0,  S1, S1, S1, S1, 0,   // A0
    S1, S1, 0,  0,  0,  0,  S1, S1, 0,  S1, 0,  S1, 0,  0,  0,  0,   // B0
#undef S1
};

FltTermsBaseWR::FltTermsBaseWR(const VEXAllocator* a) : allocator(a), input_(a, UINT64_MAX), result_(a) {
    roots.InitIndexes(a);
    m_index.InitIndexes(a);
    sets.InitSets(a);
    terms.InitTerms(a);
}

// Leaves status 0, at which Add and PrepareSave refuse to work until Init succeeds. It zeroes
// pendingWrites without looking at it, so the caller must know that no writer is still due.
void FltTermsBaseWR::Reset() {
    roots.InitIndexes(allocator);
    m_index.InitIndexes(allocator);
    sets.InitSets(allocator);
    terms.InitTerms(allocator);
    if (writeBuffer != nullptr) {
        VEXFree(allocator, writeBuffer);
    }
    writeBuffer = nullptr;
    writeBufferSize = 0;
    termsAdded = 0;
    alignment = 0;
    status = 0;
    pendingWrites = 0;
    closeWaiting = false;
    input_.Clear();
    result_.Clear();
}

int FltTermsBaseWR::Init(void* owner, LingPort* proc) {
    static const char kName[] = "Init";
    // A writer that is still due reads these arrays, so they must not be cleared under it.
    if (pendingWrites != 0) {
        vex_log_error("%hs: wrong mode", kName);
        return CF_ERR_MODE;
    }
    Reset();
    handle = owner;
    if (proc == nullptr) {
        vex_log_error("%hs: null params", kName);
        return CF_ERR_INVALID_ARG;
    }
    processor = proc;
    const uint32_t empty[2] = {0, 0};
    // Root r takes the terms whose first word id has r in its top four bits, so all 16 must exist,
    // even if empty, before the first Add. PrepareSave checks the count again.
    for (int i = 0; i < 16; ++i) {
        if (const int code = roots.AddObject(empty); code != 0) {
            vex_log_error("%hs: error (%i) adding term to index", kName, code);
            return code;
        }
    }
    skipTable = kTermsSkipTable;
    status = 1;
    return 0;
}

// Fills primary and last with the first and last lemma of each kept word and returns how many were
// kept, or an error code. For three words with lemmas a, b1/b2 and c the arrays become a b1 c and
// a b2 c: two variants at most, however many words are ambiguous. term is the 12-byte header: id
// word at 0, category at 4, flags at 6, language at 8, presence at 10, weight at 11.
int FltTermsBaseWR::LemmatizeTerm(uint8_t* term, const char* text, uint32_t* primary, uint32_t* last,
                                  uint64_t capacity) {
    ++reentrancy;
    struct Leave {
        int* r;
        ~Leave() { --*r; }
    } leave{&reentrancy};
    if (input_.SetText(text, -1, 0) != 0) {
        return CF_ERR_NO_MEMORY;
    }
    // Made before the flags change, so the old flags come back whichever return is taken.
    LingFlagsGuard restore(processor);
    processor->AddFlags(0xE00);
    processor->ClearFlags(0x100);
    const uint16_t flags = LoadLe16(term + 6);
    const uint16_t language = LoadLe16(term + 8);
    // With morphology bits set, the four listed languages are processed alone and any other value
    // falls back to 1049 with 1033 as second. With the bits clear the languages stay as they are
    // in input_.
    if ((flags & TERM_FLAG_MORPH) != 0) {
        if (language == 1031 || language == 1033 || language == 1034 || language == 1036) {
            input_.primaryLanguage = language;
            input_.secondaryLanguage = 0;
        } else {
            input_.primaryLanguage = 1049;
            input_.secondaryLanguage = 1033;
        }
    }
    if (processor->Process(input_, &result_, 0x80000000u) != 0) {
        return CF_ERR_MORPH;
    }
    const bool urlOnly = (flags & TERM_FLAG_WHERE) == 0x400;
    bool ambiguous = false;
    uint64_t stored = 0;
    for (uint64_t w = 0; w < result_.WordCount(); ++w) {
        const int64_t count = result_.GetLemmaCount(w);
        if (count != 1 && count != 2) {
            return CF_ERR_MORPH;
        }
        const uint32_t first = result_.GetLemma(w, 0);
        const uint32_t second = result_.GetLemma(w, static_cast<uint64_t>(count - 1));
        if (first == 0 || second == 0) {
            return CF_ERR_MORPH;
        }
        if (first == 0xFFFFFFFFu || second == 0xFFFFFFFFu) {
            return CF_ERR_LINGPROC;
        }
        // Two lemmas are accepted only when the first is of dictionary type 2 and the second is
        // not. So for an ambiguous word primary always gets the type 2 lemma and last the other
        // one.
        if (count == 2 &&
            (processor->LemmaDictionaryType(first) != 2 || processor->LemmaDictionaryType(second) == 2)) {
            return CF_ERR_MORPH;
        }
        // A dropped word takes no slot and cannot make the term ambiguous. Terms whose place bits
        // are exactly 0x400 keep such words. The range and table test is the one in
        // FltTermsBaseRO::IsSkipped, so the two have to change together.
        if (!urlOnly && first >= 0x10000000u && first <= 0x1FFFFFFFu && (first & 0xFFFF) <= 255 &&
            (skipTable[first & 0xFF] & 1) != 0) {
            continue;
        }
        // The caller's arrays are full. The term is refused, not cut, because a shortened term
        // would be a different one.
        if (stored == capacity) {
            return CF_ERR_RANGE;
        }
        primary[stored] = first;
        last[stored] = second;
        ambiguous |= count == 2;
        ++stored;
    }
    // Add reads this bit to see whether a second variant has to be stored.
    if (!ambiguous) {
        StoreLe32(term, LoadLe32(term) | TERM_SINGLE_LEMMA);
    }
    return static_cast<int>(stored);
}

// Gives the words of a stored term, following a link if there is one. One step is enough, because
// FindSameWords hands out the owner of the words and not another linked term.
const uint8_t* FltTermsBaseWR::StoredWords(uint64_t t, uint64_t* count) const {
    const uint8_t* header = terms.HeaderAt(t);
    if ((LoadLe32(header) & TERM_LINKED) != 0) {
        t = LoadLe32(terms.ElementsAt(t));
    }
    *count = terms.CountAt(t);
    return terms.ElementsAt(t);
}

bool FltTermsBaseWR::SameWords(const uint32_t* words, uint64_t n, uint64_t stored) const {
    uint64_t count = 0;
    const uint8_t* s = StoredWords(stored, &count);
    if (count != n) {
        return false;
    }
    for (uint64_t i = 0; i < n; ++i) {
        // CapsKey clears bits 18-25 of ids from 0x30000000 up, so 0x30040005 and 0x30000005 count
        // as one word here; lower ids must be equal bit for bit.
        if (CapsKey(words[i]) != CapsKey(LoadLe32(s + 4 * i))) {
            return false;
        }
    }
    return true;
}

// Decides whether a stored term with the same folded words stands in the way of a new one. b tells
// which of the two is broader, c which one ranks higher or whether the weights differ, and the
// switch joins them. With refuse set the add stops with the status; without it a nonzero status is
// only a remark and the term is still added.
FltTermsBaseWR::Refusal FltTermsBaseWR::CompareTerms(const uint8_t* term, const uint32_t* words, uint64_t n,
                                                     uint64_t stored) const {
    const uint8_t* s = terms.HeaderAt(stored);
    // Terms of different categories do not clash, whatever their flags.
    if (LoadLe16(term + 4) != LoadLe16(s + 4)) {
        return {false, 0};
    }
    const uint16_t nf = LoadLe16(term + 6);
    const uint16_t sf = LoadLe16(s + 6);
    const int where = Relation(nf & TERM_FLAG_WHERE, sf & TERM_FLAG_WHERE, 0xF00);
    const int morph = Relation(nf & TERM_FLAG_MORPH, sf & TERM_FLAG_MORPH, 0x30);
    int caps;
    const uint32_t nc = nf & TERM_FLAG_CAPS;
    const uint32_t sc = sf & TERM_FLAG_CAPS;
    // Zero capitalisation bits count as the broadest value here, unlike the two masks above, where
    // all bits set is the broadest. When both terms carry the same nonzero bits the words
    // themselves decide, because a shared path of folded keys does not prove equal capitals.
    if (nc == 0 && sc == 0) {
        caps = 0;
    } else if (nc == 0) {
        caps = 2;
    } else if (sc == 0) {
        caps = -2;
    } else if (nc != sc) {
        caps = 1;
    } else {
        caps = SameWords(words, n, stored) ? 0 : 1;
    }
    // One term counts as broader only when all three relations agree. Equal place, broader
    // morphology and equal capitals (0, 2, 0) give 1, and the term is accepted without a remark.
    const int b = (where == morph && morph == caps) ? where : 1;
    const bool ns = (nf & TERM_FLAG_STRICT) != 0, ss = (sf & TERM_FLAG_STRICT) != 0;
    const bool nu = (nf & TERM_FLAG_SUPPL) != 0, su = (sf & TERM_FLAG_SUPPL) != 0;
    int c;
    // The strict bit is settled first, and the term that has it ranks higher. Only when both are
    // alike in it does the supplement bit count, and that works the other way round: the term that
    // has it ranks lower. Weights are compared last, and only for being different.
    if (ns && !ss) {
        c = 2;
    } else if (ss && !ns) {
        c = -2;
    } else if (nu && !su) {
        c = -2;
    } else if (su && !nu) {
        c = 2;
    } else {
        c = term[11] != s[11] ? 1 : 0;
    }
    // With equal conditions, weights 50 and 70 give b = 0 and c = 1, a refusal with
    // CF_DUPLICATE_WEIGHT. If only the new term is strict, c is 2 whatever the weights, and the
    // term is added with CF_CONFLICT.
    switch (b) {
        case 0:
            if (c == 0) {
                return {true, CF_DUPLICATE_TERM};
            }
            if (c == 1) {
                return {true, CF_DUPLICATE_WEIGHT};
            }
            return {false, CF_CONFLICT};
        case 2: return {false, c == 0 ? CF_CONFLICT : 0};
        case -2: return c == 0 ? Refusal{true, CF_DUPLICATE_WEIGHT} : Refusal{false, 0};
        default: return {false, 0};
    }
}

// ref must be a final reference, to one term or to a set. In a set the first refusal ends the
// search; without one, the first nonzero status is returned. So a later remark does not replace an
// earlier one, but a later refusal still wins over it.
FltTermsBaseWR::Refusal FltTermsBaseWR::CheckDuplicates(uint32_t ref, const uint8_t* term, const uint32_t* words,
                                                        uint64_t n) const {
    if (tidx_ref_kind(ref) == TIDX_TERM) {
        return CompareTerms(term, words, n, tidx_ref_value(ref));
    }
    const uint64_t set = tidx_ref_value(ref);
    const uint8_t* elements = sets.ElementsAt(set);
    const uint32_t count = sets.CountAt(set);
    int first = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Refusal r = CompareTerms(term, words, n, LoadLe32(elements + 4 * i));
        if (r.refuse) {
            return r;
        }
        if (first == 0) {
            first = r.status;
        }
    }
    return {false, first};
}

// Looks in a set for an earlier term whose stored words can serve the new one as well, and returns
// the number of the term that owns them, or -1. It must run after AddNewTermRef: the last element
// is then the new term itself, which is not in the storage yet, so the loop stops one short of it.
int64_t FltTermsBaseWR::FindSameWords(uint32_t setRef, const uint8_t* term, const uint32_t* words, uint64_t n) const {
    const uint16_t nf = LoadLe16(term + 6);
    const uint64_t set = tidx_ref_value(setRef);
    const uint32_t count = sets.CountAt(set);
    if ((nf & TERM_FLAG_MORPH) != 0x30 || count <= 1) {
        return -1;
    }
    const uint8_t* elements = sets.ElementsAt(set);
    for (uint32_t i = 0; i + 1 < count; ++i) {
        const uint32_t s = LoadLe32(elements + 4 * i);
        const uint8_t* header = terms.HeaderAt(s);
        const uint32_t idWord = LoadLe32(header);
        if ((idWord & TERM_SECOND_VARIANT) != 0) {
            continue;
        }
        uint64_t sn = 0;
        StoredWords(s, &sn);
        const uint16_t sf = LoadLe16(header + 6);
        if (sn != n || (sf & TERM_FLAG_WHERE) != (nf & TERM_FLAG_WHERE)) {
            continue;
        }
        // With no capitalisation bits on either side, the shared path of folded keys is proof
        // enough; otherwise the ids are compared with their capitals. A match that is itself
        // linked passes on its own target, which keeps links one step deep.
        if (((sf & TERM_FLAG_CAPS) == 0 && (nf & TERM_FLAG_CAPS) == 0) || SameWords(words, n, s)) {
            return (idWord & TERM_LINKED) != 0 ? static_cast<int64_t>(LoadLe32(terms.ElementsAt(s))) : s;
        }
    }
    return -1;
}

// A reference grows in three steps: 0 becomes a term, a term becomes a set of the old and the new
// number, and a set gets the number appended. When term 9 joins term 5, 0x20000005 is replaced by
// 0x40000000 | set, and the set holds 5, 9. New numbers go last, which FindSameWords counts on.
int FltTermsBaseWR::AddNewTermRef(uint8_t* reference, uint64_t t) {
    static const char kName[] = "AddNewTermRef";
    if (t > TIDX_VALUE_MASK) {
        vex_log_error("%hs: reference has wrong type", kName);
        return CF_ERR_INVALID_ARG;
    }
    const uint32_t ref = LoadLe32(reference);
    if (ref == 0) {
        StoreLe32(reference, TIDX_TERM | static_cast<uint32_t>(t));
        return 0;
    }
    if (tidx_ref_kind(ref) == TIDX_TERM) {
        if (const int code = sets.AddObject(nullptr); code != 0) {
            vex_log_error("%hs: error (%i) adding term set", kName, code);
            return code;
        }
        const uint64_t set = sets.LastIndex();
        if (const int code = sets.AppendElement(set, tidx_ref_value(ref)); code != 0) {
            vex_log_error("%hs: error (%i) appending old element to set", kName, code);
            return code;
        }
        if (const int code = sets.AppendElement(set, static_cast<uint32_t>(t)); code != 0) {
            vex_log_error("%hs: error (%i) appending new element to set", kName, code);
            return code;
        }
        // Switched only after both numbers are in the set, so a failure before this point leaves
        // the old term reachable.
        StoreLe32(reference, TIDX_SET | static_cast<uint32_t>(set));
        return 0;
    }
    if (tidx_ref_kind(ref) == TIDX_SET) {
        if (const int code = sets.AppendElement(tidx_ref_value(ref), static_cast<uint32_t>(t)); code != 0) {
            vex_log_error("%hs: error (%i) appending element to term sets", kName, code);
            return code;
        }
        return 0;
    }
    vex_log_error("%hs: wrong reference type", kName);
    return CF_ERR_BAD_DATA;
}

// Enters the words as a path through the tree and puts newTerm at its end. newTerm is the number
// the term is going to get, so StoreTerm must follow before any other term is stored. A refusal is
// found before anything in the tree is changed. *existing is set only when the end of the path now
// holds a set.
int FltTermsBaseWR::AddToIndex(const uint32_t* words, uint64_t n, const uint8_t* term, uint64_t newTerm,
                               int64_t* existing, int* outStatus) {
    static const char kName[] = "AddToIndex";
    *existing = -1;
    *outStatus = 0;
    if (n == 0) {
        vex_log_error("%hs: cannot add null term", kName);
        return CF_ERR_EMPTY;
    }
    FltTermsArray* array = &roots;
    uint64_t node = words[0] >> 28;
    uint8_t* finalRef = nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t key = KeyOf(words[i]);
        uint64_t position = 0;
        uint8_t* block = array->ObjectAt(node);
        if (block == nullptr) {
            vex_log_error("%hs: index %u for term with LEXID %u is null", kName, static_cast<unsigned>(node), key);
            return CF_ERR_BAD_DATA;
        }
        auto* element = const_cast<uint8_t*>(FltTermsBaseRO::FindInIndex(block, key, &position));
        // If the key is absent, position is its insertion point, and the inner loop below starts
        // from there.
        if (element != nullptr) {
            const uint32_t ref = LoadLe32(element + 4);
            if (tidx_ref_kind(ref) == TIDX_INDEX) {
                array = &m_index;
                node = tidx_ref_value(ref);
                continue;
            }
            if (!tidx_is_final_ref(ref)) {
                vex_log_error("%hs: bad reference type for term with LEXID %u", kName, key);
                return CF_ERR_BAD_DATA;
            }
            // The path ends on a leaf that already holds at least one term, so the new one has to
            // get past those first.
            if (i == n - 1) {
                const Refusal r = CheckDuplicates(ref, term, words, n);
                *outStatus = r.status;
                if (r.refuse) {
                    return r.status;
                }
                if (const int code = AddNewTermRef(element + 4, newTerm); code != 0) {
                    vex_log_error("%hs: error (%i) inserting term reference", kName, code);
                    return code;
                }
                finalRef = element + 4;
                break;
            }
            // The path ended here so far: the old terms move into a new node's ref.
            const uint32_t header[2] = {ref, 0};
            // Suppose term 5 is the single word a, and a b arrives. Element a holds 0x20000005;
            // the new node takes that as its header reference, a becomes 0x10000000 | node, and b
            // is then inserted into the node.
            if (const int code = m_index.AddObject(header); code != 0) {
                vex_log_error("%hs: error (%i) adding term to index", kName, code);
                return code;
            }
            node = m_index.LastIndex();
            StoreLe32(element + 4, TIDX_INDEX | static_cast<uint32_t>(node));
            array = &m_index;
            position = 0;
            // The current word is settled. The remaining ones go under the new node, which is
            // still empty, hence position 0.
            ++i;
        }
        // From here on nothing of the path exists yet. Each word but the last needs an empty node
        // first, because its element has to name it; the last word names the term itself, so a
        // fresh path ends in a leaf. Two remaining words make one new node and two elements.
        for (; i < n; ++i) {
            uint32_t el[2] = {KeyOf(words[i]), 0};
            if (i + 1 < n) {
                const uint32_t empty[2] = {0, 0};
                if (const int code = m_index.AddObject(empty); code != 0) {
                    vex_log_error("%hs: error (%i) adding term to index", kName, code);
                    return code;
                }
                el[1] = TIDX_INDEX | static_cast<uint32_t>(m_index.LastIndex());
            } else {
                el[1] = TIDX_TERM | static_cast<uint32_t>(newTerm);
            }
            uint8_t bytes[8];
            StoreLe32(bytes, el[0]);
            StoreLe32(bytes + 4, el[1]);
            if (const int code = array->InsertElement(node, position, bytes); code != 0) {
                vex_log_error("%hs: error (%i) inserting element to index", kName, code);
                return code;
            }
            array = &m_index;
            node = tidx_ref_value(el[1]);
            position = 0;
        }
        // The end of a fresh path holds this term alone, so there is no set to search and
        // *existing stays -1.
        return 0;
    }
    // All words were matched and the last one led to a node: a longer term runs through here and
    // this one ends inside the tree, so its reference belongs in the node's header. Zero there
    // means that no term ends at this node yet.
    if (finalRef == nullptr) {
        uint8_t* header = array->HeaderAt(node);
        const uint32_t ref = LoadLe32(header);
        if (ref != 0) {
            const Refusal r = CheckDuplicates(ref, term, words, n);
            *outStatus = r.status;
            if (r.refuse) {
                return r.status;
            }
        }
        if (const int code = AddNewTermRef(header, newTerm); code != 0) {
            return code;
        }
        finalRef = header;
    }
    const uint32_t ref = LoadLe32(finalRef);
    if (tidx_ref_kind(ref) == TIDX_SET) {
        *existing = FindSameWords(ref, term, words, n);
    }
    return 0;
}

// Appends the term to the storage, where it takes the number AddToIndex has already recorded. With
// an owner given, the words are not stored again: the single element is the owner's number. n fits
// the local buffer because LemmatizeTerm keeps to kMaxTermWords.
int FltTermsBaseWR::StoreTerm(const uint8_t* term, const uint32_t* words, uint64_t n, int64_t existing,
                              const char* message) {
    if (existing == -1) {
        uint8_t bytes[4 * kMaxTermWords];
        for (uint64_t i = 0; i < n; ++i) {
            StoreLe32(bytes + 4 * i, words[i]);
        }
        const int code = terms.AddObjectWithElements(bytes, n, term);
        if (code != 0) {
            vex_log_error(message, "Add", code);
        }
        return code;
    }
    // The link mark goes on a copy, because Add uses the same header again for the second variant,
    // which may need words of its own.
    uint8_t linked[12];
    std::memcpy(linked, term, 12);
    StoreLe32(linked, LoadLe32(term) | TERM_LINKED);
    uint8_t element[4];
    StoreLe32(element, static_cast<uint32_t>(existing));
    const int code = terms.AddObjectWithElements(element, 1, linked);
    if (code != 0) {
        vex_log_error("%hs: error (%i) adding term to storage", "Add", code);
    }
    return code;
}

// A term with an ambiguous word is stored twice under one id, once for each array from
// LemmatizeTerm. If only the second variant is refused, its status is returned while the first
// variant stays stored and counted.
int FltTermsBaseWR::Add(const TermAttributes* attributes, const char* text) {
    static const char kName[] = "Add";
    if (attributes == nullptr || text == nullptr) {
        vex_log_error("%hs: null params", kName);
        return CF_ERR_INVALID_ARG;
    }
    if (status != 1) {
        vex_log_error("%hs: wrong status (%i)", kName, static_cast<int>(status));
        return CF_ERR_MODE;
    }
    const uint64_t id = termsAdded + 1;
    // The id shares its 32-bit word with TERM_SINGLE_LEMMA, TERM_SECOND_VARIANT and TERM_LINKED
    // and has 24 bits of it, so ids run from 1 to 0xFFFFFF.
    if (id > TERM_ID_MASK) {
        vex_log_error("%hs: term id (%u) is too large", kName, static_cast<unsigned>(id));
        return CF_ERR_RANGE;
    }
    uint8_t term[12];
    StoreLe32(term, static_cast<uint32_t>(id));
    std::memcpy(term + 4, attributes, 8);
    uint32_t first[kMaxTermWords];
    uint32_t last[kMaxTermWords];
    const int n = LemmatizeTerm(term, text, first, last, kMaxTermWords);
    // Words that cannot be used are a property of this one term, so this is reported as a status
    // of its own and not logged as an error.
    if (n == CF_ERR_MORPH) {
        return CF_INVALID_MORPH;
    }
    if (n < 0) {
        vex_log_error("%hs: error (%i) lemmatizing term", kName, n);
        return n;
    }
    if (n == 0) {
        vex_log_warning("%hs: term is empty", kName);
        return CF_TERM_EMPTY;
    }
    int64_t existing = -1;
    int status1 = 0;
    int code = AddToIndex(first, static_cast<uint64_t>(n), term, terms.Count(), &existing, &status1);
    // Refused: nothing was stored and termsAdded is unchanged, so the next term gets this id.
    if (code > 0) {
        return code;
    }
    if (code < 0) {
        vex_log_error("%hs: error (%i) adding term to index", kName, code);
        return code;
    }
    if ((code = StoreTerm(term, first, static_cast<uint64_t>(n), existing, "%hs: error (%i) adding term to index")) != 0) {
        return code;
    }
    ++termsAdded;
    int status2 = 0;
    if ((LoadLe32(term) & TERM_SINGLE_LEMMA) == 0) {
        // The second variant keeps the id and is told apart by this bit. terms.Count() is read
        // again below because the first variant has raised it by one.
        StoreLe32(term, LoadLe32(term) | TERM_SECOND_VARIANT);
        code = AddToIndex(last, static_cast<uint64_t>(n), term, terms.Count(), &existing, &status2);
        if (code > 0) {
            return code;
        }
        if (code < 0) {
            vex_log_error("%hs: error (%i) adding term to index", kName, code);
            return code;
        }
        if ((code = StoreTerm(term, last, static_cast<uint64_t>(n), existing, "%hs: error (%i) adding term")) != 0) {
            return code;
        }
    }
    return status1 != 0 ? status1 : status2;
}

// Turns a leaf into a node without elements whose header keeps the leaf's terms. Cross references
// are kept in node headers and point to nodes, so both ends of one need this.
int FltTermsBaseWR::ensure_is_index_ref(uint8_t* element) {
    const uint32_t ref = LoadLe32(element + 4);
    if (tidx_ref_kind(ref) == TIDX_INDEX) {
        return 0;
    }
    if (!tidx_is_final_ref(ref)) {
        vex_log_error("%hs: element has no reference to index and is not a leaf", "ensure_is_index_ref");
        return CF_ERR_BAD_DATA;
    }
    const uint32_t header[2] = {ref, 0};
    if (const int code = m_index.AddObject(header); code != 0) {
        vex_log_error("%hs: error (%i) adding new index", "ensure_is_index_ref", code);
        return code;
    }
    StoreLe32(element + 4, TIDX_INDEX | static_cast<uint32_t>(m_index.LastIndex()));
    return 0;
}

int FltTermsBaseWR::SetCrossRef(uint8_t* element, uint8_t* crossElement) {
    static const char kName[] = "SetCrossRef";
    if (ensure_is_index_ref(element) != 0) {
        vex_log_error("%hs: bad element reference type", kName);
        return CF_ERR_BAD_DATA;
    }
    if (ensure_is_index_ref(crossElement) != 0) {
        vex_log_error("%hs: bad cross element reference type", kName);
        return CF_ERR_BAD_DATA;
    }
    uint8_t* header = m_index.HeaderAt(tidx_ref_value(LoadLe32(element + 4)));
    if (header == nullptr) {
        vex_log_error("%hs: null index", kName);
        return CF_ERR_BAD_DATA;
    }
    // The tree has one path to each node, so a node gets its cross reference once; a value already
    // here means that the walk has gone wrong.
    if (LoadLe32(header + 4) != 0) {
        vex_log_error("%hs: bad reference", kName);
        return CF_ERR_BAD_DATA;
    }
    StoreLe32(header + 4, LoadLe32(crossElement + 4));
    return 0;
}

// Sets the cross references below one node. They work like suffix links in the Aho-Corasick
// method: a path is tied to the longest of its shorter endings that is also in the tree. Entries
// from..to-1 of list are the nodes reached by the endings of this node's path, longest first. With
// terms a b c and b c d, the walk at node a b has node b in that range; c is found there, so a b c
// is tied to b c.
int FltTermsBaseWR::PrepareNode(uint64_t node, uint64_t from, uint64_t to, OffsetList* list) {
    static const char kName[] = "PrepareCrossRefs";
    if (m_index.ObjectAt(node) == nullptr) {
        vex_log_error("%hs: null index", kName);
        return CF_ERR_INVALID_ARG;
    }
    const uint32_t count = m_index.CountAt(node);
    for (uint32_t e = 0; e < count; ++e) {
        // Blocks stay put while objects are added, so the element address holds.
        uint8_t* element = m_index.ElementsAt(node) + 8 * e;
        const uint32_t w = LoadLe32(element);
        bool set = false;
        auto consider = [&](uint8_t* crossElement) -> int {
            // Hits come longest ending first, so only the first is stored. The later ones are
            // still collected, since one of them may go on with the next word where the longest
            // does not. A hit that is still a leaf is left out: it has no next word.
            if (!set) {
                if (const int code = SetCrossRef(element, crossElement); code != 0) {
                    vex_log_error("%hs: error (%i) setting cross reference", kName, code);
                    return code;
                }
                set = true;
            }
            const uint32_t r = LoadLe32(crossElement + 4);
            if (tidx_ref_kind(r) == TIDX_INDEX) {
                void* item = list->Push();
                if (item == nullptr) {
                    vex_log_error("%hs: null index", kName);
                    return CF_ERR_NO_MEMORY;
                }
                const uint64_t v = tidx_ref_value(r);
                std::memcpy(item, &v, 8);
            }
            return 0;
        };
        // The list is read by position and the value is copied out, because consider() pushes to
        // the same list inside this loop.
        for (uint64_t x = from; x < to; ++x) {
            uint64_t xn;
            std::memcpy(&xn, list->At(x), 8);
            uint8_t* block = m_index.ObjectAt(xn);
            if (block == nullptr) {
                vex_log_error("%hs: null cross index", kName);
                return CF_ERR_BAD_DATA;
            }
            auto* found = const_cast<uint8_t*>(FltTermsBaseRO::FindInIndex(block, w, nullptr));
            if (found != nullptr) {
                if (const int code = consider(found); code != 0) {
                    return code;
                }
            }
        }
        // The word on its own is the shortest ending, so the root is asked last.
        auto* rootFound = const_cast<uint8_t*>(FltTermsBaseRO::FindInIndex(roots.ObjectAt(w >> 28), w, nullptr));
        if (rootFound != nullptr) {
            if (const int code = consider(rootFound); code != 0) {
                return code;
            }
        }
        // Read again, because SetCrossRef may have turned this leaf into a node. The child's range
        // begins at to, where the entries collected for this element begin.
        const uint32_t r = LoadLe32(element + 4);
        if (tidx_ref_kind(r) == TIDX_INDEX) {
            const uint64_t end = list->Count();
            if (const int code = PrepareNode(tidx_ref_value(r), to, end, list); code != 0) {
                vex_log_error("%hs: error (%i) preparing cross reference", kName, code);
                return code;
            }
        }
        // Drops what was collected for this element, so that the next one starts from the same
        // state; the entries before to are still needed.
        list->Truncate(to);
    }
    return 0;
}

// A path of one word has no shorter ending, so the walk starts with an empty range and first-level
// nodes keep a zero cross reference. Leaves are passed over: one that later becomes a node as the
// target of a cross reference has no elements to prepare.
int FltTermsBaseWR::PrepareCrossRefs() {
    OffsetList list;
    list.Init(allocator, 8);
    for (uint32_t r = 0; r < 16; ++r) {
        const uint32_t count = roots.CountAt(r);
        for (uint32_t e = 0; e < count; ++e) {
            const uint32_t ref = LoadLe32(roots.ElementsAt(r) + 8 * e + 4);
            if (tidx_ref_kind(ref) != TIDX_INDEX) {
                continue;
            }
            if (const int code = PrepareNode(tidx_ref_value(ref), 0, 0, &list); code != 0) {
                vex_log_error("%hs: error (%i) preparing cross references for root N%u and index N%u", "PrepareCrossRefs",
                              code, r, tidx_ref_value(ref));
                return code;
            }
        }
    }
    return 0;
}

namespace {

// A building reference (object number) as a stored one (byte offset), kind bits kept.
bool ToOffset(uint32_t ref, const FltTermsArray& index, const FltTermsArray& terms, const FltTermsArray& sets,
              uint32_t* out) {
    // If term 3 lies at offset 0x60, the reference 0x20000003 becomes 0x20000060. The kind bits
    // and the offset share one word, so Prepare checks the section sizes before this is used.
    const FltTermsArray* target = nullptr;
    switch (tidx_ref_kind(ref)) {
        case TIDX_INDEX: target = &index; break;
        case TIDX_TERM: target = &terms; break;
        case TIDX_SET: target = &sets; break;
        default: return false;
    }
    if (tidx_ref_value(ref) >= target->Count()) {
        return false;
    }
    *out = tidx_ref_kind(ref) | static_cast<uint32_t>(target->DescriptorAt(tidx_ref_value(ref))->offset);
    return true;
}

}  // namespace

// Must run once for each index object: a second pass would take the offsets for object numbers.
// The first header word may name only a term or a set, the second only a node, and zero means none
// in both.
int FltTermsBaseWR::PrepareIndex(FltTermsArray& array, uint64_t n) {
    static const char kName[] = "PrepareIndex";
    uint8_t* header = array.HeaderAt(n);
    const uint32_t ref = LoadLe32(header);
    uint32_t out = 0;
    if (ref != 0) {
        if (!tidx_is_final_ref(ref) || !ToOffset(ref, m_index, terms, sets, &out)) {
            vex_log_error("%hs: null reference", kName);
            return CF_ERR_BAD_DATA;
        }
        StoreLe32(header, out);
    }
    const uint32_t cross = LoadLe32(header + 4);
    if (cross != 0) {
        if (tidx_ref_kind(cross) != TIDX_INDEX || !ToOffset(cross, m_index, terms, sets, &out)) {
            vex_log_error("%hs: null cross reference", kName);
            return CF_ERR_BAD_DATA;
        }
        StoreLe32(header + 4, out);
    }
    uint8_t* elements = array.ElementsAt(n);
    const uint32_t count = array.CountAt(n);
    for (uint32_t e = 0; e < count; ++e) {
        const uint32_t r = LoadLe32(elements + 8 * e + 4);
        if (r != 0 && ToOffset(r, m_index, terms, sets, &out)) {
            StoreLe32(elements + 8 * e + 4, out);
        }
    }
    return 0;
}

// Needs the offsets of the index, set and term arrays. Set elements are bare term numbers without
// kind bits, so they become bare offsets; references in index objects go through PrepareIndex.
int FltTermsBaseWR::PrepareData() {
    static const char kName[] = "PrepareData";
    for (uint64_t s = 0; s < sets.Count(); ++s) {
        uint8_t* elements = sets.ElementsAt(s);
        for (uint32_t e = 0; e < sets.CountAt(s); ++e) {
            const uint32_t t = LoadLe32(elements + 4 * e);
            if (t >= terms.Count()) {
                vex_log_error("%hs: null reference", kName);
                return CF_ERR_BAD_DATA;
            }
            StoreLe32(elements + 4 * e, static_cast<uint32_t>(terms.DescriptorAt(t)->offset));
        }
    }
    for (uint64_t i = 0; i < m_index.Count(); ++i) {
        if (const int code = PrepareIndex(m_index, i); code != 0) {
            vex_log_error("%hs: error (%i) preparing index N%u", kName, code, static_cast<unsigned>(i));
            return code;
        }
    }
    for (uint64_t i = 0; i < roots.Count(); ++i) {
        if (const int code = PrepareIndex(roots, i); code != 0) {
            vex_log_error("%hs: error (%i) preparing root index N%u", kName, code, static_cast<unsigned>(i));
            return code;
        }
    }
    return 0;
}

// Makes the arrays ready for writing in one of two forms: transfer keeps the terms alone, in
// big-endian order, while the full form has all four sections tied together by offsets. The arrays
// are changed in place, so no term can be added afterwards.
int FltTermsBaseWR::Prepare(const TermsBaseSaveOptions* options) {
    static const char kName[] = "Prepare";
    const bool transfer = options->transfer != 0;
    int64_t sizes[4] = {0, 0, 0, 0};
    if (transfer) {
        sizes[3] = terms.ComputeOffsets(0, 0, 1, true);
        if (sizes[3] < 0) {
            vex_log_error("%hs: error calculating term offsets", kName);
            return CF_ERR_BAD_DATA;
        }
    } else {
        // Cross references can add nodes to m_index, so they have to be finished before any offset
        // is computed.
        if (const int code = PrepareCrossRefs(); code != 0) {
            vex_log_error("%hs: error (%i) preparing cross refs", kName, code);
            return code;
        }
        static const char* const kMessages[4] = {
            "%hs: error calculating roots offsets", "%hs: error calculating index offsets",
            "%hs: error calculating term sets offsets", "%hs: error calculating term offsets"};
        FltTermsArray* arrays[4] = {&roots, &m_index, &sets, &terms};
        for (int i = 0; i < 4; ++i) {
            // WriteWith gives Serialize the same alignments, 32 for the roots and the option for
            // the others. If the two places differed, stored offsets would not point at their
            // objects.
            sizes[i] = arrays[i]->ComputeOffsets(0, i == 0 ? 32 : options->alignment, 4, false);
            if (sizes[i] < 0) {
                vex_log_error(kMessages[i], kName);
                return CF_ERR_BAD_DATA;
            }
        }
    }
    // Offsets are stored in 28 bits: a larger section would be written corrupt.
    for (int64_t size : sizes) {
        if (static_cast<uint64_t>(size) > offsetLimit) {
            vex_log_error("%hs: section of %llu bytes is out of the offset range", "PrepareSave",
                          static_cast<unsigned long long>(size));
            return CF_ERR_RANGE;
        }
    }
    // In both forms a link changes from the owner's number to its offset. This has to come before
    // the byte order is changed, because the numbers are read as little-endian here.
    for (uint64_t t = 0; t < terms.Count(); ++t) {
        if ((LoadLe32(terms.HeaderAt(t)) & TERM_LINKED) == 0) {
            continue;
        }
        if (terms.CountAt(t) != 1) {
            vex_log_error("%hs: bad term length", kName);
            return CF_ERR_BAD_DATA;
        }
        const uint32_t target = LoadLe32(terms.ElementsAt(t));
        if (target >= terms.Count()) {
            vex_log_error("%hs: null reference", kName);
            return CF_ERR_BAD_DATA;
        }
        StoreLe32(terms.ElementsAt(t), static_cast<uint32_t>(terms.DescriptorAt(target)->offset));
    }
    if (!transfer) {
        if (const int code = PrepareData(); code != 0) {
            vex_log_error("%hs: error (%i) preparing data", kName, code);
            return code;
        }
        return 0;
    }
    // The id word 0x10000001 lies as 01 00 00 10 and becomes 10 00 00 01. Presence and weight are
    // single bytes and stay as they are. After this loop LoadLe32 no longer gives the right value
    // for a header or element.
    for (uint64_t t = 0; t < terms.Count(); ++t) {
        uint8_t* h = terms.HeaderAt(t);
        flt::StoreBe32(h, LoadLe32(h));
        flt::StoreBe16(h + 4, LoadLe16(h + 4));
        flt::StoreBe16(h + 6, LoadLe16(h + 6));
        flt::StoreBe16(h + 8, LoadLe16(h + 8));
        uint8_t* e = terms.ElementsAt(t);
        for (uint32_t i = 0; i < terms.CountAt(t); ++i) {
            flt::StoreBe32(e + 4 * i, LoadLe32(e + 4 * i));
        }
    }
    return 0;
}

// Goes by status and the saved alignment, not by the save options, which it does not get. At
// status 3 only the terms section may be written.
int FltTermsBaseWR::WriteWith(fstorage_stream* stream, const FltTermsArray& array, const char* name, bool isTerms) {
    --pendingWrites;
    if (status != 2 && !(isTerms && status == 3)) {
        vex_log_error("%hs: wrong status (%i)", name, static_cast<int>(status));
        return -9;
    }
    auto write = [](void* sink, const void* bytes, size_t n) -> int64_t {
        auto* s = static_cast<fstorage_stream*>(sink);
        return s->write(s, bytes, n);
    };
    const bool transfer = status == 3;
    const int code = array.Serialize(write, stream, transfer ? 0 : (&array == &roots ? 32 : alignment), writeBuffer,
                                     writeBufferSize, transfer ? 1 : 5);
    if (code != 0) {
        vex_log_error("%hs: error serializing", name);
    }
    // The count went down on entry, so zero means that no other writer is due. The owner is told
    // only if a close is waiting for that, and after the call nothing of this object is used, only
    // the local code.
    if (pendingWrites == 0 && closeWaiting && onWritesDone != nullptr) {
        onWritesDone(handle);
    }
    return code != 0 ? -9 : 0;
}

int FltTermsBaseWR::on_write_roots(fstorage_stream_ops* ops, fstorage_stream* stream) {
    auto* base = static_cast<FltTermsBaseWR*>(ops->user);
    return base->WriteWith(stream, base->roots, "on_write_roots", false);
}
int FltTermsBaseWR::on_write_index(fstorage_stream_ops* ops, fstorage_stream* stream) {
    auto* base = static_cast<FltTermsBaseWR*>(ops->user);
    return base->WriteWith(stream, base->m_index, "on_write_index", false);
}
int FltTermsBaseWR::on_write_sets(fstorage_stream_ops* ops, fstorage_stream* stream) {
    auto* base = static_cast<FltTermsBaseWR*>(ops->user);
    return base->WriteWith(stream, base->sets, "on_write_sets", false);
}
int FltTermsBaseWR::on_write_terms(fstorage_stream_ops* ops, fstorage_stream* stream) {
    auto* base = static_cast<FltTermsBaseWR*>(ops->user);
    return base->WriteWith(stream, base->terms, "on_write_terms", true);
}

int FltTermsBaseWR::WriteSection(fstorage* storage, uint32_t id, int (*writer)(fstorage_stream_ops*, fstorage_stream*)) {
    fstorage_section* section = fstorage_find_section(storage, id);
    if (section == nullptr) {
        section = fstorage_section_create(storage, id);
    }
    if (section == nullptr) {
        return CF_ERR_FSTORAGE;
    }
    fstorage_stream_ops ops{this, nullptr, writer, nullptr};
    // Counted before the storage gets the writer, because WriteWith takes one off as soon as it is
    // called.
    ++pendingWrites;
    if (fstorage_section_stream(section, &ops) != 0 || fstorage_append(storage) != 0) {
        return CF_ERR_FSTORAGE;
    }
    return 0;
}

int FltTermsBaseWR::PrepareSave(fstorage* storage, const TermsBaseSaveOptions* options) {
    static const char kName[] = "PrepareSave";
    if (storage == nullptr || options == nullptr) {
        vex_log_error("%hs: null params", kName);
        return CF_ERR_INVALID_ARG;
    }
    if (status != 1) {
        vex_log_error("%hs: wrong status (%i)", kName, static_cast<int>(status));
        return CF_ERR_MODE;
    }
    if (fstorage_get_mode(storage) != 2) {
        vex_log_error("%hs: wrong fstorage mode (last error %i)", kName, fstorage_get_last_error(storage));
        return CF_ERR_MODE;
    }
    if (options->alignment > 32) {
        return CF_ERR_INVALID_ARG;
    }
    // Some references may already be offsets while others are still numbers, so status 4 bars both
    // adding and saving until the next Init.
    if (const int code = Prepare(options); code != 0) {
        status = 4;
        return code;
    }
    const bool transfer = options->transfer != 0;
    // Status, alignment and buffer are all set before the first section is handed over, because
    // the writers use them.
    status = transfer ? 3 : 2;
    alignment = options->alignment;
    // A buffer of the right size is kept. If the allocation fails, the pointer is null and the
    // size 0, the same state as when no buffer was asked for, and the save goes on.
    if (options->bufferSize == 0) {
        if (writeBuffer != nullptr) {
            VEXFree(allocator, writeBuffer);
        }
        writeBuffer = nullptr;
        writeBufferSize = 0;
    } else if (options->bufferSize != writeBufferSize) {
        if (writeBuffer != nullptr) {
            VEXFree(allocator, writeBuffer);
        }
        writeBuffer = static_cast<uint8_t*>(VEXMalloc(allocator, options->bufferSize));
        writeBufferSize = writeBuffer != nullptr ? options->bufferSize : 0;
    }
    // The terms section is part of both forms; roots, index and sets follow only in the full one.
    if (const int code = WriteSection(storage, kSectionTermsTerms, on_write_terms); code != 0) {
        return code;
    }
    if (!transfer) {
        if (WriteSection(storage, kSectionTermsRoots, on_write_roots) != 0 ||
            WriteSection(storage, kSectionTermsIndex, on_write_index) != 0 ||
            WriteSection(storage, kSectionTermsSets, on_write_sets) != 0) {
            return CF_ERR_FSTORAGE;
        }
    }
    TermsBaseHeader header{};
    header.magic = TERMS_MAGIC;
    for (uint32_t& v : header.version) {
        v = 1;
    }
    header.transfer = transfer ? 1 : 0;
    header.exportDenied = options->exportDenied != 0 ? 1 : 0;
    header.alignment = options->alignment;
    if (roots.Count() != 16) {
        return CF_ERR_BAD_DATA;
    }
    for (int i = 0; i < 16; ++i) {
        // The transfer form computes no root offsets, so zeros are stored.
        header.roots[i] = transfer ? 0 : roots.DescriptorAt(i)->offset;
    }
    header.indexCount = m_index.Count();
    header.setCount = sets.Count();
    // Counts stored objects, second variants included, while termsAdded counts accepted terms: a
    // single term with an ambiguous word, both variants stored, gives 2 and 1.
    header.termCount = terms.Count();
    header.termsAdded = termsAdded;
    uint8_t bytes[TermsBaseHeader::kSize];
    header.Write(bytes);
    fstorage_section* section = fstorage_get_section(storage, kSectionTermsHeader);
    if (section == nullptr || fstorage_section_set_data(section, bytes, sizeof bytes) != 0) {
        return CF_ERR_FSTORAGE;
    }
    if (!transfer) {
        fstorage_section* skip = fstorage_get_section(storage, kSectionTermsSkip);
        if (skip == nullptr || fstorage_section_set_data(skip, kTermsSkipTable, sizeof kTermsSkipTable) != 0) {
            return CF_ERR_FSTORAGE;
        }
    }
    return 0;
}
