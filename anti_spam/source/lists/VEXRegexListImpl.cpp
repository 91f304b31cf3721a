/*
 * Keeps PCRE patterns in compiled form inside the list block and matches text against them in
 * place. The data area begins with a 4-byte end word, followed by the records; Add appends a
 * record and moves the end word, and Match walks the records and sums the weights of those that
 * hit. Phrases and e-mail globs are first turned into regexes by GlobToRegex. The e-mail list also
 * joins its globs into groups and holds exact addresses in a word set, which is saved behind the
 * records. When a block with records is loaded, each record is recompiled and compared, unless the
 * block's checked digest is among those verified earlier.
 */
#include "VEXRegexListImpl.h"

#include <pcre.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "pcommon/convert.h"
#ifdef VEX_LISTS_WORDSET
#include "pat_tree.h"
#endif

namespace {

// strchr also finds the terminating zero, so without the first test '\0' would count as a
// metacharacter. '*' and '?' are left out because GlobToRegex handles them as wildcards.
bool IsMeta(char c) { return c != '\0' && strchr("$()+.[\\]^{|}", c) != nullptr; }

// The smallest compiled pattern this PCRE build writes; a record shorter than it cannot even hold
// PCRE's own header, which pcre_fullinfo reads.
size_t MinCompiledSize() {
    // Computed once, on the first call; a concurrent first call waits for the result.
    static const size_t size = [] {
        const char* error = nullptr;
        int offset = 0;
        pcre* re = pcre_compile("", PCRE_UTF8, &error, &offset, nullptr);
        size_t n = 0;
        if (re != nullptr && pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &n) != 0) n = 0;
        if (re != nullptr) pcre_free(re);
        // If PCRE cannot tell, SIZE_MAX makes the size tests in Match and RecompilesTo refuse
        // records instead of letting short ones through.
        return n != 0 ? n : SIZE_MAX;
    }();
    return size;
}

// One record, in block order: a 4-byte size and the compiled bytes, a 4-byte size and the study
// data, a 2-byte weight, a 4-byte length and the pattern text without a terminator. Offsets count
// from the start of the block, and next is where the following record begins.
struct RecordView {
    uint32_t compiledSize;
    uint32_t compiled;  // offsets of the parts
    uint32_t studySize;
    uint32_t study;
    uint16_t weight;
    uint32_t patternLength;
    uint32_t pattern;
    uint32_t next;
};

}  // namespace

// Translates a glob to a regex without anchors. In e-mail mode a leading '@' gets a wildcard in
// front, so that a domain glob covers any mailbox: with nonSpace set, "@*.com" becomes
// "\S*@\S*\.com".
int GlobToRegex(const char* pattern, bool nonSpace, bool emailMode, TEString<char>* out) {
    out->Assign("", 0);
    const char* any = nonSpace ? "\\S*" : ".*";
    const char* one = nonSpace ? "\\S" : ".";
    try {
        if (emailMode && pattern[0] == '@') out->AppendOrThrow(any, -1);
        // Text without metacharacters or wildcards is copied whole. A backslash is itself a
        // metacharacter, so text with escapes goes through the loop below.
        bool plain = true;
        for (const char* p = pattern; *p != '\0'; ++p) {
            bool escaped = p != pattern && p[-1] == '\\';
            if (IsMeta(*p) || ((*p == '*' || *p == '?') && !escaped)) {
                plain = false;
                break;
            }
        }
        if (plain) {
            out->AppendOrThrow(pattern, -1);
            return VEX_OK;
        }
        for (const char* p = pattern; *p != '\0'; ++p) {
            char c = *p;
            if (c == '*') {
                out->AppendOrThrow(any, -1);
            } else if (c == '?') {
                out->AppendOrThrow(one, -1);
            } else if (c == '\\' && (p[1] == '*' || p[1] == '?')) {
                // An escaped wildcard stays literal: the glob a\*b gives the regex a\*b. The pair
                // is consumed in one step, or the star would be seen again as a wildcard.
                char escaped[2] = {'\\', p[1]};
                out->AppendOrThrow(escaped, 2);
                ++p;
            } else if (c == '\\' && p[1] == '\\') {
                // Two backslashes are already the regex for one literal backslash, so the pair is
                // copied and not doubled.
                out->AppendOrThrow("\\\\", 2);
                ++p;
            } else if (IsMeta(c)) {
                char escaped[2] = {'\\', c};
                out->AppendOrThrow(escaped, 2);
            } else {
                if (emailMode && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                out->AppendOrThrow(&c, 1);
            }
        }
    } catch (const VEXErrorException& e) {
        return e.code;
    }
    return VEX_OK;
}

// Returns the offset just past the last record, or 0 when the end word is out of range; 0 cannot
// be a real end, since records come after the header. With a data offset of 40 the end word sits
// at 40 and records start at 44, so an end of 43 is refused, while 44 is a list without records.
uint32_t VEXRegexListImpl::RecordsEnd() const {
    uint32_t start = DataOffset() + 4;
    if (!Within(DataOffset(), 4)) return 0;
    uint32_t end = ReadU32(DataOffset());
    if (end == 0) return start;  // the end word of a list that never stored a record
    if (end < start || end > TotalSize()) return 0;
    return end;
}

namespace {

// Reads the record at offset; false when any part of it lies at or beyond end.
bool ReadRecord(const uint8_t* block, uint32_t offset, uint32_t end, RecordView* r) {
    auto u32 = [&](uint64_t at, uint32_t* value) {
        if (at + 4 > end) return false;
        memcpy(value, block + at, 4);
        return true;
    };
    // The position is 64-bit, so a size near the 32-bit limit read from the block lands beyond end
    // instead of wrapping round to a small offset.
    uint64_t at = offset;
    if (!u32(at, &r->compiledSize)) return false;
    r->compiled = static_cast<uint32_t>(at + 4);
    at += 4 + static_cast<uint64_t>(r->compiledSize);
    if (!u32(at, &r->studySize)) return false;
    r->study = static_cast<uint32_t>(at + 4);
    at += 4 + static_cast<uint64_t>(r->studySize);
    if (at + 2 > end) return false;
    memcpy(&r->weight, block + at, 2);
    at += 2;
    if (!u32(at, &r->patternLength)) return false;
    r->pattern = static_cast<uint32_t>(at + 4);
    at += 4 + static_cast<uint64_t>(r->patternLength);
    // The parts follow one another, so this bound covers the earlier ones too. A record takes at
    // least 14 bytes, so next moves forward and a walk over the records ends.
    if (at > end) return false;
    r->next = static_cast<uint32_t>(at);
    return true;
}

}  // namespace

int VEXRegexListImpl::Add(const char* pattern, uint16_t weight, uint8_t options) {
    if (IsReadOnly()) return VEX_ERROR_WRITE;
    if (pattern == nullptr || pattern[0] == '\0') {
        vex_log_error("RegexList Add method is ignoring empty pattern");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    int rc;
    if (PieceCount() < 2) {
        // Reserves the end word, which stays zero until a record is stored. It remains even if the
        // pattern then fails to compile; RecordsEnd and BeforeGetSolidData allow for that.
        rc = Append(nullptr, 4, nullptr);
        if (rc != VEX_OK) return rc;
    }
    const char* error = nullptr;
    int errorOffset = 0;
    // The options parameter is 8 bits wide, so the low option bits and UTF-8 mode are what a
    // caller can set. RecompilesTo relies on this when it masks the stored options.
    pcre* re = pcre_compile(pattern, options | PCRE_UTF8, &error, &errorOffset, nullptr);
    if (re == nullptr) {
        vex_log_error("VEXRegexListImpl::Add: regexp \"%hs\" compilation failed with error \"%hs\" at pos. %d (near the \"%.20hs...\")",
                      pattern, error != nullptr ? error : "", errorOffset, pattern + (errorOffset > 0 ? errorOffset : 0));
        return VEX_ERROR_INVALID_DATA;
    }
    error = nullptr;
    pcre_extra* extra = pcre_study(re, 0, &error);
    // A null result without an error means that studying found nothing useful; the record is then
    // stored with a study size of 0.
    if (extra == nullptr && error != nullptr) {
        vex_log_error("VEXRegexListImpl::Add: regexp \"%hs\" studying failed with error \"%hs\"", pattern, error);
        pcre_free(re);
        return VEX_ERROR_INTERNAL;
    }
    size_t size = 0, studySize = 0;
    if (pcre_fullinfo(re, extra, PCRE_INFO_SIZE, &size) != 0 ||
        (extra != nullptr && pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &studySize) != 0)) {
        pcre_free_study(extra);
        pcre_free(re);
        return VEX_ERROR_INTERNAL;
    }
    const void* study = extra != nullptr ? extra->study_data : nullptr;
    if (study == nullptr) studySize = 0;

    rc = VEX_OK;
    uint32_t end = RecordsEnd();
    if (end == 0) rc = VEX_ERROR_INVALID_DATA;
    bool duplicate = false;
    for (uint32_t at = DataOffset() + 4; rc == VEX_OK && at < end;) {
        RecordView r;
        if (!ReadRecord(Data(), at, end, &r)) {
            rc = VEX_ERROR_INVALID_DATA;
            break;
        }
        // Equal compiled bytes count as the same entry. Adding it again succeeds without a new
        // record, so the first weight stays in force even if the second call gives another.
        if (r.compiledSize == size && memcmp(Data() + r.compiled, re, size) == 0) {
            duplicate = true;
            break;
        }
        at = r.next;
    }
    if (rc == VEX_OK && !duplicate) {
        size_t patternLength = strlen(pattern);
        // With 60 compiled bytes, no study data and a 5-character pattern this is 4 + 60 + 4 + 0 +
        // 2 + 4 + 5 = 79 bytes; as the first record it starts at 44, and the end word becomes 123.
        size_t recordSize = 4 + size + 4 + studySize + 2 + 4 + patternLength;
        uint32_t offset = 0;
        rc = Alloc(recordSize, &offset);
        if (rc == VEX_OK) {
            // Data() is read only after Alloc, because growing the block may move it.
            uint8_t* p = Data() + offset;
            uint32_t word = static_cast<uint32_t>(size);
            memcpy(p, &word, 4);
            memcpy(p + 4, re, size);
            p += 4 + size;
            word = static_cast<uint32_t>(studySize);
            memcpy(p, &word, 4);
            if (studySize != 0) memcpy(p + 4, study, studySize);
            p += 4 + studySize;
            memcpy(p, &weight, 2);
            word = static_cast<uint32_t>(patternLength);
            memcpy(p + 2, &word, 4);
            memcpy(p + 6, pattern, patternLength);
            // Moved once the record is filled in, so the end word covers complete records.
            WriteU32(DataOffset(), static_cast<uint32_t>(offset + recordSize));
            vex_log_flood("VEXRegexListImpl: added regexp = %hs, weight = %u, size = %u, study_size = %u", pattern,
                          static_cast<unsigned>(weight), static_cast<unsigned>(size), static_cast<unsigned>(studySize));
        }
    }
    // The record holds copies, so PCRE's own objects are released whether or not it was stored.
    pcre_free_study(extra);
    pcre_free(re);
    return rc;
}

// Walks the records in the order they were added, until the summed weights of the hits reach
// threshold or the records run out. With a collector, each hit reached also adds a string: the
// subject or the record's pattern text.
int VEXRegexListImpl::Match(const char* text, size_t length, bool* found, uint16_t threshold,
                            UniqueStringsBuffer* collector, bool collectSubject) {
    if (text == nullptr || found == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    *found = false;
    if (PieceCount() < 2) return VEX_OK;
    if (!HasBlock()) return VEX_ERROR_INVALID_DATA;
    uint32_t end = RecordsEnd();
    if (end == 0) return VEX_ERROR_INVALID_DATA;
    // pcre_exec takes an int length, so a longer subject is searched in its first INT_MAX bytes.
    int subjectLength = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    uint16_t sum = 0;
    uint32_t number = 0;
    for (uint32_t at = DataOffset() + 4; at < end; ++number) {
        RecordView r;
        if (!ReadRecord(Data(), at, end, &r)) return VEX_ERROR_INVALID_DATA;
        // Advanced before matching, so that the continue below moves on to the next record.
        at = r.next;
        // A block that passed its digest may still not come from GetData: PCRE must accept the
        // compiled bytes as its own and agree on their size before it runs them.
        const auto* re = reinterpret_cast<const pcre*>(Data() + r.compiled);
        size_t size = 0, studySize = 0;
        if (r.compiledSize < MinCompiledSize() || pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0 ||
            size != r.compiledSize) {
            return VEX_ERROR_INVALID_DATA;
        }
        pcre_extra extra{};
        if (r.studySize != 0) {
            extra.flags = PCRE_EXTRA_STUDY_DATA;
            extra.study_data = Data() + r.study;
            if (pcre_fullinfo(re, &extra, PCRE_INFO_STUDYSIZE, &studySize) != 0 || studySize != r.studySize) {
                return VEX_ERROR_INVALID_DATA;
            }
        }
        // No match offsets are requested, so a hit returns 0. A negative result is either no match
        // or a PCRE error, such as a subject that is not valid UTF-8; both leave the record out of
        // the sum.
        int matched = pcre_exec(re, r.studySize != 0 ? &extra : nullptr, text, subjectLength, 0, 0, nullptr, 0);
        if (matched < 0) continue;
        vex_log_flood("VEXRegexListImpl: matched regexp, num = %u, weight = %u, size = %u, study_size = %u", number,
                      static_cast<unsigned>(r.weight), r.compiledSize, r.studySize);
        if (collector != nullptr) {
            // The weight itself travels in the pointer value; it points to nothing and needs no
            // freeing.
            void* value = reinterpret_cast<void*>(static_cast<uintptr_t>(r.weight));
            if (collectSubject) {
                TEString<char> subject(allocator_);
                if (subject.Assign(text, subjectLength) != VEX_OK) return VEX_ERROR_NO_MEMORY;
                if (collector->Add(subject.Data() != nullptr ? subject.Data() : "", value) == UniqueStringsBuffer::kNoOffset) {
                    return VEX_ERROR_NO_MEMORY;
                }
                *found = true;
            } else {
                TEString<char> pattern(allocator_);
                // The stored pattern has no terminator, so it is copied by length before it is
                // passed on as a C string.
                if (pattern.Assign(reinterpret_cast<const char*>(Data() + r.pattern), r.patternLength) != VEX_OK) {
                    return VEX_ERROR_NO_MEMORY;
                }
                if (collector->Add(pattern.Data() != nullptr ? pattern.Data() : "", value) == UniqueStringsBuffer::kNoOffset) {
                    return VEX_ERROR_NO_MEMORY;
                }
            }
        }
        sum = static_cast<uint16_t>(sum + r.weight);
        // The subtraction is cut to 16 bits. With threshold 100, weights 60 and 40 give 99 < 100
        // and the walk stops; with threshold 0 the left side is 65535, which no 16-bit sum
        // exceeds, so the walk goes on through the remaining records.
        if (static_cast<uint16_t>(threshold - 1) < sum) {
            *found = true;
            return VEX_OK;
        }
    }
    return VEX_OK;
}

namespace {

// Digests of data areas whose records were compiled and found equal, most recent last.
class VerifiedBlocks {
public:
    bool Contains(const uint8_t* digest, uint32_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < count_; ++i) {
            if (entries_[i].size == size && memcmp(entries_[i].digest, digest, 16) == 0) return true;
        }
        return false;
    }
    void Add(const uint8_t* digest, uint32_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The slots form a ring: once 64 are filled, the next entry replaces the oldest. Two
        // threads that verify the same block at once may both add it, which merely uses two slots.
        Entry& e = entries_[next_];
        memcpy(e.digest, digest, 16);
        e.size = size;
        next_ = (next_ + 1) % kEntries;
        if (count_ < kEntries) ++count_;
    }

private:
    static constexpr size_t kEntries = 64;
    struct Entry {
        uint8_t digest[16];
        uint32_t size;
    };
    std::mutex mutex_;
    Entry entries_[kEntries]{};
    size_t count_ = 0;
    size_t next_ = 0;
};

// One table serves the whole process, so a block loaded into several lists need not be recompiled
// while its entry lasts. The mutex guards the table alone; recompiling runs outside it.
VerifiedBlocks& Verified() {
    static VerifiedBlocks blocks;
    return blocks;
}

// True when the record's compiled bytes and study data are what its pattern text gives.
bool RecompilesTo(const uint8_t* block, const RecordView& r, const VEXAllocator* allocator) {
    const auto* stored = reinterpret_cast<const pcre*>(block + r.compiled);
    size_t size = 0;
    unsigned long options = 0;
    if (r.compiledSize < MinCompiledSize() || pcre_fullinfo(stored, nullptr, PCRE_INFO_SIZE, &size) != 0 ||
        size != r.compiledSize || pcre_fullinfo(stored, nullptr, PCRE_INFO_OPTIONS, &options) != 0) {
        return false;
    }
    const char* text = reinterpret_cast<const char*>(block + r.pattern);
    // pcre_compile reads a C string, so text after a zero byte would be stored but never compiled.
    // Add measures the pattern with strlen, so its records contain no zero byte.
    if (memchr(text, '\0', r.patternLength) != nullptr) return false;
    TEString<char> pattern(allocator);
    if (pattern.Assign(text, r.patternLength) != VEX_OK || pattern.Data() == nullptr) return false;
    const char* error = nullptr;
    int offset = 0;
    // Only the bits Add can give are passed on: a forged word could switch PCRE's own checks off.
    if ((options & PCRE_UTF8) == 0) return false;
    int compileOptions = static_cast<int>(options & (0xFFu | PCRE_UTF8));
    pcre* re = pcre_compile(pattern.Data(), compileOptions, &error, &offset, nullptr);
    if (re == nullptr) return false;
    size_t fresh = 0;
    // The sizes are compared first, which keeps memcmp within both copies.
    bool same = pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &fresh) == 0 && fresh == size &&
                memcmp(re, stored, size) == 0;
    // A record without study data passes on its compiled bytes alone; Match then runs it without
    // any.
    if (same && r.studySize != 0) {
        pcre_extra* extra = pcre_study(re, 0, &error);
        size_t studySize = 0;
        same = extra != nullptr && extra->study_data != nullptr &&
               pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &studySize) == 0 && studySize == r.studySize &&
               memcmp(extra->study_data, block + r.study, studySize) == 0;
        pcre_free_study(extra);
    }
    pcre_free(re);
    return same;
}

}  // namespace

int VEXRegexListImpl::AfterSetSolidData() {
    if (PieceCount() < 2) return VEX_OK;
    uint32_t end = RecordsEnd();
    if (end == 0) return VEX_ERROR_INVALID_DATA;
    // Null when the digest was not compared with the bytes. The records are then recompiled on
    // each load and nothing is remembered, since the header's digest might describe other data.
    const uint8_t* digest = CheckedDigest();
    uint32_t size = TotalSize() - DataOffset();
    if (digest != nullptr && Verified().Contains(digest, size)) return VEX_OK;
    for (uint32_t at = DataOffset() + 4; at < end;) {
        RecordView r;
        if (!ReadRecord(Data(), at, end, &r) || !RecompilesTo(Data(), r, allocator_)) return VEX_ERROR_INVALID_DATA;
        at = r.next;
    }
    if (digest != nullptr) Verified().Add(digest, size);
    return VEX_OK;
}

int VEXRegexListImpl::BeforeGetSolidData() {
    if (IsReadOnly()) return VEX_OK;
    if (PieceCount() >= 2) {
        // Every record failed to compile after the end word went in: the end is where data starts.
        if (Within(DataOffset(), 4) && ReadU32(DataOffset()) == 0) WriteU32(DataOffset(), TotalSize());
        return VEX_OK;
    }
    uint32_t offset = 0;
    // A list without records still gets an end word, equal to the total after this append: 44 with
    // a 40-byte header. RecordsEnd then reads it back as a list without records.
    int rc = Alloc(4, &offset);
    if (rc != VEX_OK) return rc;
    WriteU32(offset, TotalSize());
    return VEX_OK;
}

int VEXPhraseListImpl::Add(const char* phrase, uint16_t weight) {
    // A weight of 0 is refused, as it could never move the sum that Match compares with its
    // threshold.
    if (phrase == nullptr || weight == 0) return VEX_ERROR_INVALID_ARGUMENT;
    if (phrase[0] == '\0') {
        vex_log_error("PhraseList Add method is ignoring empty phrase");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    TEString<char> regex(allocator_);
    // Here a wildcard may span spaces: the phrase "free *!" becomes "free .*!".
    int rc = GlobToRegex(phrase, false, false, &regex);
    if (rc != VEX_OK) return rc;
    return VEXRegexListImpl::Add(regex.Data(), weight, PCRE_CASELESS);
}

int VEXPhraseListImpl::Match(const char* text, size_t length, bool* found, UniqueStringsBuffer* collector) {
    // Phrase weights add up to 100: two phrases of weight 50 are enough, one is not. The collector
    // receives the translated regex, not the phrase as it was added.
    return VEXRegexListImpl::Match(text, length, found, 100, collector, false);
}

VEXEMailListImpl::VEXEMailListImpl(const VEXAllocator* allocator, size_t limit)
    : VEXRegexListImpl(allocator), pending_(allocator), limit_(limit), seen_(allocator, 4096, 4096, 4096, 10) {}

// Runs before the base class frees the block, which a word set made by loading still reads.
VEXEMailListImpl::~VEXEMailListImpl() { DropWords(); }

void VEXEMailListImpl::DropWords() {
#ifdef VEX_LISTS_WORDSET
    if (words_ != nullptr) pat_tree_free(words_);
#endif
    words_ = nullptr;
}

// Closes the waiting globs into one anchored record and does nothing when none wait. The globs
// "@*.com" and "bob@*" end up as "^(\S*@\S*\.com|bob@\S*)$", so the whole address has to match.
int VEXEMailListImpl::Flush(uint16_t weight) {
    if (pending_.Length() == 0) return VEX_OK;
    try {
        pending_.AppendOrThrow(")$", 2);
    } catch (const VEXErrorException& e) {
        return e.code;
    }
    int rc = VEXRegexListImpl::Add(pending_.Data(), weight, PCRE_CASELESS);
    // Emptied whether or not Add succeeded, so the next glob opens a new group.
    pending_.Assign(nullptr, 0);
    return rc;
}

// Text containing '?' or '*' joins the waiting regex group; other text is an exact entry and goes
// to the word set, which stays outside the block until the list is serialized.
int VEXEMailListImpl::Add(const char* text, uint16_t weight) {
    if (IsReadOnly()) return VEX_ERROR_WRITE;
    if (text == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    if (text[0] == '\0') {
        vex_log_error("EMailList Add method is ignoring empty pattern");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    vex_log_debug("Adding new pattern for email lists: %hs", text);

    if (strchr(text, '?') != nullptr || strchr(text, '*') != nullptr) {
        // The duplicate test in the regex list compares whole groups, so a repeated glob has to be
        // caught here, by its original text.
        if (seen_.Find(text, nullptr, nullptr)) return VEX_OK;
        TEString<char> regex(allocator_);
        int rc = GlobToRegex(text, true, true, &regex);
        if (rc != VEX_OK) return rc;
        if (seen_.Add(text, nullptr) == UniqueStringsBuffer::kNoOffset) return VEX_ERROR_NO_MEMORY;
        try {
            pending_.AppendOrThrow(pending_.Length() == 0 ? "^(" : "|", -1);
            pending_.AppendOrThrow(regex.Data(), regex.Length());
        } catch (const VEXErrorException& e) {
            return e.code;
        }
        // A group closes once its text reaches limit_ characters. It has a single weight: that of
        // the call which closes it, or 100 when Match or BeforeGetSolidData does.
        if (static_cast<size_t>(pending_.Length()) < limit_) return VEX_OK;
        return Flush(weight);
    }

#ifdef VEX_LISTS_WORDSET
    if (words_ == nullptr) {
        words_ = pat_tree_create(allocator_);
        if (words_ == nullptr) return VEX_ERROR_NO_MEMORY;
    }
    TEString<char> lower(allocator_);
    if (lower.Assign(text, -1) != VEX_OK) return VEX_ERROR_NO_MEMORY;
    cp1251_to_lower(const_cast<char*>(lower.Data()));
    if (pat_tree_lookup(words_, lower.Data(), 0) != 0) return VEX_OK;
    if (pat_tree_append(words_, lower.Data()) == 0) return VEX_ERROR_NO_MEMORY;
    return VEX_OK;
#else
    return VEX_ERROR_INTERNAL;  // built without word sets: exact entries cannot be kept
#endif
}

// Tries the domain, then the whole address, then the regex groups. A hit in the word set ends the
// search, so the collector then receives that one string and no pattern is run.
int VEXEMailListImpl::Match(const char* address, bool* found, UniqueStringsBuffer* collector, bool collectSubject) {
    if (address == nullptr || found == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    *found = false;
    if (address[0] == '\0') return VEX_OK;
#ifdef VEX_LISTS_WORDSET
    if (words_ != nullptr) {
        TEString<char> lower(allocator_);
        if (lower.Assign(address, -1) != VEX_OK) return VEX_ERROR_NO_MEMORY;
        char* text = const_cast<char*>(lower.Data());
        cp1251_to_lower(text);
        if (const char* domain = strchr(text, '@')) {
            if (pat_tree_lookup(words_, domain, 0) != 0) {
                *found = true;
                if (collector != nullptr && collector->Add(domain, nullptr) == UniqueStringsBuffer::kNoOffset) {
                    return VEX_ERROR_NO_MEMORY;
                }
                vex_log_debug("VEXEMailListImpl::Match: domain from email (%hs) contain in list", address);
                return VEX_OK;
            }
        }
        if (pat_tree_lookup(words_, text, 0) != 0) {
            *found = true;
            if (collector != nullptr && collector->Add(text, nullptr) == UniqueStringsBuffer::kNoOffset) {
                return VEX_ERROR_NO_MEMORY;
            }
            vex_log_debug("VEXEMailListImpl::Match: email (%hs) contain in list", address);
            return VEX_OK;
        }
    }
#endif
    if (!IsReadOnly() && pending_.Length() != 0) {
        // Waiting globs are not yet in the block, so the record walk would miss them. Matching can
        // therefore change a list that is still writable, and can return the errors of Add.
        int rc = Flush(100);
        if (rc != VEX_OK) return rc;
    }
    size_t length = strlen(address);
    // Threshold 0 keeps the walk going so that further hits are collected too; without a collector
    // it stops once the weights reach 100.
    if (collector != nullptr) return VEXRegexListImpl::Match(address, length, found, 0, collector, collectSubject);
    return VEXRegexListImpl::Match(address, length, found, 100, nullptr, false);
}

int VEXEMailListImpl::BeforeGetSolidData() {
    if (IsReadOnly()) return VEX_OK;
    vex_log_debug("Email list data serialization started");
    // The order matters: Flush may add a record, and records must lie together before the end word
    // is settled and the word set is placed behind them. Nothing may add a record after that.
    int rc = Flush(100);
    if (rc != VEX_OK) return rc;
    rc = VEXRegexListImpl::BeforeGetSolidData();
    if (rc != VEX_OK) return rc;
    size_t w = 0;
#ifdef VEX_LISTS_WORDSET
    if (words_ != nullptr) w = pat_tree_data_size(words_);
#endif
    uint32_t offset = 0;
    rc = Alloc(4 + w, &offset);
    if (rc != VEX_OK) return rc;
    // Written even when there is no word set, because loading expects a size right at the records'
    // end.
    WriteU32(offset, static_cast<uint32_t>(w));
#ifdef VEX_LISTS_WORDSET
    if (w != 0) {
        // The image goes straight into the block, behind its size; Data() is taken after Alloc,
        // which may have moved the block.
        int saved = pat_tree_save(words_, Data() + offset + 4, w);
        if (saved != 0) {
            vex_log_error("%hs: can't save pat tree: error code:%d", "BeforeGetSolidData", saved);
            return VEX_ERROR_NO_MEMORY;
        }
    }
#endif
    return VEX_OK;
}

int VEXEMailListImpl::AfterSetSolidData() {
    // Exact entries added earlier do not occupy the block, so SetData can still run after them;
    // the loaded set replaces them.
    DropWords();
    if (PieceCount() < 2) return VEX_OK;
    int rc = VEXRegexListImpl::AfterSetSolidData();
    if (rc != VEX_OK) return rc;
    if (!HasBlock()) return VEX_ERROR_INVALID_DATA;
    uint32_t end = RecordsEnd();
    if (end == 0 || !Within(end, 4)) return VEX_ERROR_INVALID_DATA;
    uint32_t w = ReadU32(end);
    if (!Within(static_cast<uint64_t>(end) + 4, w)) return VEX_ERROR_INVALID_DATA;
    // Without a word set the size must be the last thing in the list: records ending at 44 require
    // a total of 48.
    if (w == 0) return end + 4 == TotalSize() ? VEX_OK : VEX_ERROR_INVALID_DATA;
#ifdef VEX_LISTS_WORDSET
    // The set reads the image in place: the block stays put, since a loaded list takes no more bytes.
    words_ = pat_tree_create_ro(allocator_, Data() + end + 4, w);
    return words_ != nullptr ? VEX_OK : VEX_ERROR_INVALID_DATA;
#else
    return VEX_ERROR_INVALID_DATA;
#endif
}
