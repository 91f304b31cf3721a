// Text normalisation into words, international domain names and the spoof check, over ICU.

#include <string.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/uidna.h>
#include <unicode/ustring.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include "DIdavo/VexMemory.h"
#include "transcode_object.h"

namespace {

// Upper limit for a single run, inclusive: 24 letters are kept and 25 are dropped.
constexpr int32_t kMaxWordGraphemes = 24;

void log_no_memory(const char* where, size_t size) {
    vex_log_error("%hs. No memory(trying to allocate %i bytes)", where, static_cast<int>(size));
}

// Writes the words into the result record; after a failed allocation every operation does nothing.
class NormTextSink {
public:
    // The record must be zeroed beforehand, because its lengths and capacities are read as they
    // stand. The sink only borrows it: the blocks belong to the record's owner and stay there
    // after a failure.
    NormTextSink(norm_text_t* result, const VEXAllocator* allocator) : result_(result), allocator_(allocator) {}

    int error() const { return error_; }

    // Adds bytes to the word being built. The first call fixes where that word starts. Growth adds
    // 512 bytes beyond the need, so the first 5-byte word allocates 0 + 5 + 512 = 517.
    void Append(const char* bytes, int32_t length) {
        if (error_ != 0 || length <= 0) return;
        if (result_->text_capacity - result_->text_length < length &&
            !grow_text(result_->text_capacity + length + 512, "Append"))
            return;
        if (start_ < 0) start_ = result_->text_length;
        memcpy(result_->text + result_->text_length, bytes, static_cast<size_t>(length));
        result_->text_length += length;
        appended_ += length;
    }

    // Closes the appended bytes as a new word. Its output range leaves out the space that
    // finish_word adds, so "hello" at the start gets 0 to 5. The table grows by 128 records at a
    // time.
    void setNewWord(int32_t source_offset, int32_t source_length) {
        if (error_ != 0) return;
        if (result_->words_count == result_->words_capacity) {
            const int32_t capacity = result_->words_capacity + 128;
            const size_t size = static_cast<size_t>(capacity) * sizeof(norm_word_t);
            norm_word_t* words = vex::ResizeArray(allocator_, result_->words, static_cast<size_t>(capacity));
            if (words == nullptr) {
                fail("setNewWord", size);
                return;
            }
            result_->words = words;
            result_->words_capacity = capacity;
        }
        const int32_t start = start_ < 0 ? result_->text_length : start_;
        norm_word_t& word = result_->words[result_->words_count++];
        word = norm_word_t{start, start + appended_, source_offset, source_length, {}};
        finish_word("setNewWord");
    }

    // Extends the last record over a joined run. For "1 234", the second group starts at 2 and is
    // 3 long, so the source length becomes 2 + 3 - 0 = 5. The output start stays, and only the
    // output end moves.
    void appendWord(int32_t source_offset, int32_t source_length) {
        if (error_ != 0 || result_->words_count == 0) return;
        const int32_t start = start_ < 0 ? result_->text_length : start_;
        norm_word_t& word = result_->words[result_->words_count - 1];
        word.out_end = start + appended_;
        word.src_length = source_offset + source_length - word.src_start;
        finish_word("appendWord");
    }

    // Takes back the space after the last word, so that a joined run continues it.
    void DropSpace() {
        // Only the length shrinks, and the next Append overwrites the byte. The byte itself is not
        // examined, so this may be called only when a finished word is the last thing written.
        if (error_ == 0 && result_->text_length > 0) --result_->text_length;
    }

    // The zero is not counted in text_length. It fits because finish_word leaves a spare byte
    // behind its space. If no word was written, the text pointer stays null and there is no
    // terminator.
    void AppendZero() {
        if (error_ != 0 || result_->text_length < 1) return;
        if (result_->text_length >= result_->text_capacity && !grow_text(result_->text_capacity + 6, "AppendZero"))
            return;
        result_->text[result_->text_length] = '\0';
    }

private:
    void finish_word(const char* where) {
        // Both fields are reset before the space is written, so the space belongs to no word and
        // the next Append marks a fresh start.
        start_ = -1;
        appended_ = 0;
        if (result_->text_capacity - result_->text_length < 2 && !grow_text(result_->text_capacity + 16, where))
            return;
        result_->text[result_->text_length++] = ' ';
    }

    // The record changes only once the new block exists. On failure it keeps the old pointer and
    // capacity, which the caller can still free.
    bool grow_text(int32_t capacity, const char* where) {
        auto* text = static_cast<char*>(VEXRealloc(allocator_, result_->text, static_cast<size_t>(capacity)));
        if (text == nullptr) {
            fail(where, static_cast<size_t>(capacity));
            return false;
        }
        result_->text = text;
        result_->text_capacity = capacity;
        return true;
    }

    void fail(const char* where, size_t size) {
        log_no_memory(where, size);
        // The error is never cleared. Later calls on the sink return early, and text_normalize
        // sees it at the end of the segment.
        error_ = 3;
    }

    norm_text_t* result_;
    const VEXAllocator* allocator_;
    int32_t start_ = -1;
    int32_t appended_ = 0;
    int error_ = 0;
};

// Covers ideographs and related blocks of the basic plane. Kana, Hangul syllables and the
// supplementary planes are outside, so runs made only of those need three graphemes like other
// letters.
bool is_cjk(UChar32 c) {
    return (c >= 0x2E80 && c <= 0x2EFF) || (c >= 0x3200 && c <= 0x32FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// Lower case is enough because the text has already been case folded. Each replacement swaps one
// UTF-16 unit for one, so the run keeps its length. The digits 0 and 3 count as letters here:
// "м0ре" becomes "море".
void replace_latin_lookalikes(icu::UnicodeString& run) {
    for (int32_t i = 0; i < run.length(); ++i) {
        UChar replacement = 0;
        switch (run.charAt(i)) {
            case u'0':
            case u'o': replacement = 0x043E; break;
            case u'3': replacement = 0x0437; break;
            case u'a': replacement = 0x0430; break;
            case u'c': replacement = 0x0441; break;
            case u'e': replacement = 0x0435; break;
            case u'k': replacement = 0x043A; break;
            case u'm': replacement = 0x043C; break;
            case u'p': replacement = 0x0440; break;
            case u'y': replacement = 0x0443; break;
            default: break;
        }
        if (replacement != 0) run.setCharAt(i, replacement);
    }
}

// An unbroken series of letters and digits inside one word segment, with the counts needed to
// judge it.
struct Run {
    icu::UnicodeString text;
    int32_t first = 0;  // offset of the first grapheme in the segment, UTF-16 units
    int32_t graphemes = 0;
    int32_t cyrillic = 0;
    // Starts as true and turns false at the first letter, so it means something only when
    // graphemes is above zero.
    bool digits = true;
    bool cjk = false;

    void clear() { *this = Run(); }
};

// Chooses which runs become words and passes them to the sink. It lives for the whole text,
// because joining digit groups depends on the last word accepted in an earlier segment.
class Normalizer {
public:
    Normalizer(NormTextSink& sink) : sink_(sink) {}

    // Joined digit groups add nothing here: "1 234 567" counts as one word.
    int words() const { return words_; }

    // Decides a run that ended at segment offset `end` of a segment [start, start + length).
    void decide(Run& run, int32_t segment_start, int32_t segment_length, bool ended_with_segment) {
        if (run.graphemes == 0) return;
        const int32_t n = run.graphemes;
        // Digits continue the previous word if that was digits too, whatever dropped runs lie
        // between: "12 ab 34" gives "1234", but "12 abc 34" gives three words. The length limit is
        // not applied to a joined run, so a chain may grow beyond 24.
        if (run.digits && last_digits_) {
            sink_.DropSpace();
            append(run.text);
            // A run that reaches the segment's end extends the source range to its own end. One
            // cut off earlier, such as the 3 in "3.14" after another number, extends it over the
            // whole segment.
            if (ended_with_segment) {
                sink_.appendWord(segment_start + run.first, n);
            } else {
                sink_.appendWord(segment_start, segment_length);
            }
            return;
        }
        bool emit;
        // A single digit is enough for a number, while letters need at least three graphemes
        // unless the run holds a CJK character. A run mixing letters and digits is judged as
        // letters.
        if (run.digits) {
            emit = n <= kMaxWordGraphemes;
        } else {
            emit = (n >= 3 && n <= kMaxWordGraphemes) || (run.cjk && n <= kMaxWordGraphemes);
        }
        if (!emit) return;
        // Only mixed runs change. With four graphemes, "вoda" has one Cyrillic letter and is
        // rewritten, while "voda" has none and "вода" has four, so both stay.
        if (run.cyrillic > 0 && run.cyrillic < n) replace_latin_lookalikes(run.text);
        append(run.text);
        sink_.setNewWord(segment_start + run.first, n);
        ++words_;
        // Updated only for accepted words, which is why a dropped run does not break a chain of
        // digit groups.
        last_digits_ = run.digits;
    }

private:
    void append(const icu::UnicodeString& text) {
        std::string utf8;
        text.toUTF8String(utf8);
        sink_.Append(utf8.data(), static_cast<int32_t>(utf8.size()));
    }

    NormTextSink& sink_;
    int words_ = 0;
    bool last_digits_ = false;
};

// Returns the number of words. Zero stands for failure as well as for text without words, and the
// record may hold blocks in either case, so the caller frees them regardless.
int text_normalize(const VEXAllocator* allocator, const char* text, int length, const char* charset,
                   norm_text_t* result) {
    if (text == nullptr || result == nullptr || allocator == nullptr) return 0;
    icu::UnicodeString source(text, length, charset != nullptr ? charset : "utf8");
    if (source.isBogus()) return 0;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getDefault(), status));
    const icu::Normalizer2* nfkc = icu::Normalizer2::getInstance(nullptr, "nfkc_cf", UNORM2_COMPOSE, status);
    if (U_FAILURE(status) || words == nullptr || nfkc == nullptr) return 0;
    // This form folds case and compatibility characters together, so fullwidth "ＡＢＣ" becomes
    // "abc". From here on, offsets refer to the normalized text and not to the input.
    const icu::UnicodeString normalized = nfkc->normalize(source, status);
    if (U_FAILURE(status) || normalized.isEmpty()) return 0;

    // Returns above this line leave the record as the caller passed it. Old pointers in it are
    // overwritten without being freed, so a used record must be released before it is passed
    // again.
    memset(result, 0, sizeof(*result));
    // One UTF-16 unit takes at most three bytes in UTF-8, so six per unit always suffices: 12
    // units get 72 bytes.
    const size_t normalized_size = static_cast<size_t>(normalized.length()) * 6;
    result->normalized = static_cast<char*>(VEXMalloc(allocator, normalized_size));
    if (result->normalized == nullptr) {
        log_no_memory("text_normalize", normalized_size);
        return 0;
    }
    int32_t utf8_length = 0;
    u_strToUTF8(result->normalized, static_cast<int32_t>(normalized_size), &utf8_length, normalized.getBuffer(),
                normalized.length(), &status);
    if (U_FAILURE(status)) return 0;
    result->normalized_length = utf8_length;

    std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status) || graphemes == nullptr) return 0;

    NormTextSink sink(result, allocator);
    Normalizer normalizer(sink);
    // Both iterators walk the same string, so their positions can be compared directly as UTF-16
    // offsets.
    words->setText(normalized);
    graphemes->setText(normalized);
    // A segment without letters or digits yields no run, so every segment is walked as a word
    // segment; the grapheme iterator moves on with the text, word boundaries being grapheme
    // boundaries.
    int32_t start = words->first();
    int32_t grapheme_end = graphemes->first();
    for (int32_t end = words->next(); end != icu::BreakIterator::DONE; start = end, end = words->next()) {
        const int32_t segment_length = end - start;
        // A fresh run per segment means that no run crosses a word boundary; only digit groups are
        // joined later, in decide.
        Run run;
        for (int32_t at = start; at < end;) {
            // Moves the grapheme iterator past the current position when it lags behind, as it
            // does at the very start, where both are 0.
            if (grapheme_end <= at) grapheme_end = graphemes->following(at);
            int32_t next = grapheme_end;
            if (next == icu::BreakIterator::DONE || next > end) next = end;
            // Only the first code point of a grapheme is examined and kept, so combining marks
            // left after composition do not reach the words.
            const UChar32 c = normalized.char32At(at);
            // "[:digit:]" and "[:letter:]" by general category, without building the sets per call.
            const bool digit = u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
            if (digit || (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0) {
                // The offset is relative to the segment; decide adds the segment start to it.
                if (run.graphemes == 0) run.first = at - start;
                run.text.append(c);
                ++run.graphemes;
                if (c >= 0x400 && c <= 0x4FF) ++run.cyrillic;
                run.digits = run.digits && digit;
                run.cjk = run.cjk || is_cjk(c);
            } else {
                // Another character inside a segment ends the run early. In "don't" the apostrophe
                // closes "don", which is kept, and the lone "t" is then too short.
                normalizer.decide(run, start, segment_length, false);
                run.clear();
            }
            at = next;
            if (at == grapheme_end) grapheme_end = graphemes->next();
        }
        // The last run has no closing character, so it is decided here. An empty run is ignored.
        normalizer.decide(run, start, segment_length, true);
        if (sink.error() != 0) return 0;
    }
    sink.AppendZero();
    if (sink.error() != 0) return 0;

    // Word starts counted in UTF-16 units become byte offsets into the normalised text.
    int32_t units = 0;
    // One pass is enough because the records are in ascending source order.
    int32_t word = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(result->normalized);
    for (int32_t i = 0; i <= utf8_length && word < result->words_count;) {
        while (word < result->words_count && result->words[word].src_start == units) {
            result->words[word].src_start = i;
            // The previous word's length becomes the distance between the two starts, gap
            // included: in "hello, world" that is 7 - 0 = 7.
            if (word > 0) result->words[word - 1].src_length = i - result->words[word - 1].src_start;
            ++word;
        }
        if (i == utf8_length) break;
        const uint8_t lead = bytes[i];
        // The lead byte gives the sequence length. A four-byte character is a surrogate pair in
        // UTF-16 and so counts as two units; shorter ones count as one.
        const int32_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        units += n == 4 ? 2 : 1;
        i += n;
    }
    return normalizer.words();
}

// Goes from UTF-8 to UTF-16, through UTS 46 processing, and back to UTF-8, measuring each
// intermediate buffer before filling it. Returns the full output length in bytes even if it
// exceeds the capacity, and 0 on failure.
size_t idna_convert(const VEXAllocator* allocator, const char* name, int length, char* output, size_t capacity,
                    bool to_ascii) {
    if (allocator == nullptr || name == nullptr) return 0;
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(0, &status);
    if (U_FAILURE(status)) return 0;
    UConverter* utf8 = ucnv_open("UTF8", &status);
    UChar* wide = nullptr;
    UChar* converted = nullptr;
    size_t result = 0;
    // The loop runs once. Each break leads to the shared cleanup below with result still 0.
    do {
        if (U_FAILURE(status)) break;
        const int32_t wide_length = ucnv_toUChars(utf8, nullptr, 0, name, length, &status);
        // With no buffer, ICU reports an overflow together with the length needed. An empty name
        // needs none and ends here.
        if (status != U_BUFFER_OVERFLOW_ERROR || wide_length == 0) break;
        // The expected overflow has to be cleared, because ICU functions do nothing when they are
        // given a failed status.
        status = U_ZERO_ERROR;
        wide = vex::NewArray<UChar>(allocator, static_cast<size_t>(wide_length));
        if (wide == nullptr) break;
        ucnv_toUChars(utf8, wide, wide_length, name, length, &status);
        if (U_FAILURE(status)) break;
        status = U_ZERO_ERROR;

        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        auto run = to_ascii ? uidna_nameToASCII : uidna_nameToUnicode;
        const int32_t converted_length = run(idna, wide, wide_length, nullptr, 0, &info, &status);
        // Faults in the name itself, such as an empty label, show up in info.errors and not in the
        // status, so both are checked.
        if (status != U_BUFFER_OVERFLOW_ERROR || info.errors != 0 || converted_length == 0) break;
        status = U_ZERO_ERROR;
        converted = vex::NewArray<UChar>(allocator, static_cast<size_t>(converted_length));
        if (converted == nullptr) break;
        // Starts the real conversion with a clean record after the measuring call.
        info = UIDNA_INFO_INITIALIZER;
        run(idna, wide, wide_length, converted, converted_length, &info, &status);
        if (U_FAILURE(status) || info.errors != 0) break;
        status = U_ZERO_ERROR;

        const int32_t out_capacity = static_cast<int32_t>(std::min<size_t>(capacity, INT32_MAX));
        // A null output turns this into a pure length query, whatever capacity was given.
        const int32_t written = ucnv_fromUChars(utf8, output, output != nullptr ? out_capacity : 0, converted,
                                                converted_length, &status);
        // An overflow still counts as success: "пример.рф" with room for 10 bytes returns 21. The
        // caller must compare the result with its capacity before using the output.
        if (U_SUCCESS(status) || status == U_BUFFER_OVERFLOW_ERROR) result = static_cast<size_t>(written);
    } while (false);
    VEXFree(allocator, converted);
    VEXFree(allocator, wide);
    if (utf8 != nullptr) ucnv_close(utf8);
    uidna_close(idna);
    return result;
}

}  // namespace

int TranscodeInterface::IdnToAscii(const VEXAllocator* allocator, const char* name, int length, char* output,
                                       size_t capacity) {
    // The cap keeps the length from turning negative in the narrower return type.
    return static_cast<int>(std::min<size_t>(idna_convert(allocator, name, length, output, capacity, true), INT_MAX));
}

int TranscodeInterface::AsciiToIdn(const VEXAllocator* allocator, const char* name, int length, char* output,
                                       size_t capacity) {
    return static_cast<int>(std::min<size_t>(idna_convert(allocator, name, length, output, capacity, false), INT_MAX));
}

int TranscodeInterface::TextNormalize(const VEXAllocator* allocator, const char* text, int length,
                                       const char* charset, norm_text_t* result) {
    return text_normalize(allocator, text, length, charset, result);
}

// Must come before the first check, since a leftover checker pointer would be taken for an open
// one. It overwrites the pointer without closing it, so a job already in use has to be released
// first.
int TranscodeInterface::SpoofJobInit(vex_spoof_check_job_t* job) {
    if (job == nullptr) return 0;
    memset(job, 0, sizeof(*job));
    job->checks = 0xFFFF;
    job->restriction_level = 0x30000000;
    return 0;
}

// Zeroes the settings along with the checker. A second release therefore does nothing, but the job
// needs SpoofJobInit before another check.
int TranscodeInterface::SpoofJobRelease(vex_spoof_check_job_t* job) {
    if (job == nullptr) return 0;
    if (job->checker != nullptr) uspoof_close(static_cast<USpoofChecker*>(job->checker));
    memset(job, 0, sizeof(*job));
    return 0;
}

// The return value is 0 in every case; the outcome is in the job's status and result.
int TranscodeInterface::SpoofCheck(vex_spoof_check_job_t* job) {
    if (job == nullptr) return 0;
    UErrorCode status = U_ZERO_ERROR;
    // The checker is opened on the first check and kept in the job for later ones. It belongs to
    // the job alone, so it stays valid after the interface is gone.
    if (job->checker == nullptr) {
        job->checker = uspoof_open(&status);
        if (U_FAILURE(status)) {
            if (job->checker != nullptr) uspoof_close(static_cast<USpoofChecker*>(job->checker));
            job->checker = nullptr;
            job->status = status;
            return 0;
        }
    }
    auto* checker = static_cast<USpoofChecker*>(job->checker);
    // Both settings are applied on each call, so changes made to the job between checks take
    // effect. Setting the level also switches on its check in ICU, so the mask comes second to
    // have the final say.
    uspoof_setRestrictionLevel(checker, static_cast<URestrictionLevel>(job->restriction_level));
    uspoof_setChecks(checker, static_cast<int32_t>(job->checks), &status);
    // If the mask is refused, result keeps its earlier value, so read the status first.
    if (U_SUCCESS(status)) job->result = uspoof_check2UTF8(checker, job->text, job->length, nullptr, &status);
    job->status = status;
    return 0;
}
