// The text operations of the processor: tokens, language detection, lemmas and marks.

#include <cstdarg>
#include <cstring>

#include "CodepageText.h"
#include "LingCodes.h"
#include "LingProc.h"
#include "LingProcCore.h"
#include "Sections.h"
#include "transcode_interface.h"

namespace {

// Both masks test the bits returned by CCharSet::Class, so they matter in byte mode only. In UTF-8
// mode Classifier takes the same answers from ASCII ranges or from the interface.
constexpr uint32_t kTokenMask = 0x80117;
constexpr uint32_t kSeparatorMask = 0x68;
constexpr uint16_t kAfterSeparator = 0x1;
constexpr uint16_t kBeforeSeparator = 0x2;
constexpr uint32_t kProcessOptions = 0x80000000u;

// Blocks whose characters become tokens of their own when splitting is on. The kana blocks, U+3040
// to U+30FF, lie between the second and third ranges, so U+3042 gives false and is not split off
// on this account.
bool IsCjk(uint32_t cp) {
    return (cp >= 0x2E80 && cp <= 0x2EFF) || (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3200 && cp <= 0x4DB5) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F);
}

// What Tokenize needs to know of one character. length is in bytes and at least 1, token says that
// it can start a token, word that it can continue one, and cjk that it stands alone.
struct CharInfo {
    int length;
    bool token;
    bool word;
    bool separator;
    bool cjk;
};

// Classifies characters with the neutral slot's character set, or with the code-page interface
// in UTF-8 mode (ASCII answered from its own rules, which agree with the interface's).
class Classifier {
public:
    // Without a code-page interface the classifier falls back to byte mode even when UTF-8 was
    // asked for, so cp_ is not used while null. The apostrophe joins words when bit 0 of the set's
    // mode is clear.
    Classifier(const CCharSet& set, bool utf8, bool cjk_split)
        : set_(set), cp_(set.codepage()), utf8_(utf8 && set.codepage() != nullptr), cjk_(cjk_split),
          apostrophe_word_((set.mode() & 1) == 0) {}

    // Reads p[0] before looking at left, so the caller must have at least one byte left. Tokenize
    // ensures it by testing its position against the string length first.
    CharInfo At(const char* p, size_t left) const {
        const auto b = static_cast<uint8_t>(*p);
        if (!utf8_) {
            const uint32_t cls = set_.Class(b);
            return CharInfo{1, (cls & kTokenMask) != 0, (cls & CS_WORD) != 0, (cls & kSeparatorMask) != 0, false};
        }
        if (b < 0x80) {
            // Setting bit 0x20 maps A-Z onto a-z, so one range test covers both cases: 'A' is 0x41
            // and becomes 0x61.
            const bool alnum = (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
            return CharInfo{1, b > 0x20 && b < 0x7F, alnum || (b == '\'' && apostrophe_word_),
                            b == ' ' || (b >= 0x09 && b <= 0x0D), false};
        }
        return Wide(p, left);
    }

    // Start of the character before position i (continuation bytes stepped over in UTF-8).
    size_t Previous(const char* text, size_t i) const {
        // Needs i of at least 1, since i - 1 would wrap at 0. In UTF-8, with a two-byte character
        // at 0 and i at 2, j starts at the continuation byte 1 and moves back to 0.
        size_t j = i - 1;
        if (utf8_) {
            while (j > 0 && (static_cast<uint8_t>(text[j]) & 0xC0) == 0x80) {
                --j;
            }
        }
        return j;
    }

private:
    // Kept out of line, so that the common single-byte cases above stay inline in the loops.
    [[gnu::noinline]] CharInfo Wide(const char* p, size_t left) const {
        const auto b = static_cast<uint8_t>(*p);
        // A two-byte character met before needs neither the padded copy nor the interface; others
        // near the end of a string are read from a padded copy.
        const int index = left >= 2 ? ling::TwoByteIndex(p) : -1;
        char padded[ling::kPadSize];
        const char* c = p;
        int n = 2;
        // A filled table entry proves that the length was 2 when the character was first seen, so
        // the length call can be skipped and n keeps its initial value.
        if (index < 0 || two_byte_[index] == 0) {
            c = ling::PaddedChar(p, left, padded);
            n = cp_->Utf8CharLength(c);
            // Malformed or truncated characters count as one byte. This keeps the tokenizer moving
            // forward and keeps it from stepping past the end of the string.
            if (n <= 0 || static_cast<size_t>(n) > left) {
                n = 1;
            }
        }
        // C2 92 is U+0092, the place of the right single quote in the Windows code pages. It is
        // treated like the ASCII apostrophe and joins words under the same mode bit.
        const bool apostrophe = n == 2 && b == 0xC2 && static_cast<uint8_t>(c[1]) == 0x92;
        const uint8_t kinds = Kinds(c, n == 2 ? index : -1);
        CharInfo info{n, (kinds & kGraph) != 0, (kinds & kAlnum) != 0 || (apostrophe && apostrophe_word_),
                      (kinds & kSpace) != 0, false};
        // Decoding is needed for the range test alone, so it is left out when splitting is off.
        if (cjk_) {
            info.cjk = IsCjk(static_cast<uint32_t>(cp_->Utf8DecodeChar(c)));
        }
        return info;
    }

    // The interface's graph, alnum and space answers; those for two-byte characters are kept for
    // the text, whose letters come back again and again.
    enum : uint8_t { kKnown = 1, kGraph = 2, kAlnum = 4, kSpace = 8 };
    // Answers from the table when it can, otherwise asks the interface three times and stores the
    // result. An index of -1 means that the character has no place in the table.
    uint8_t Kinds(const char* c, int index) const {
        uint8_t* kept = index >= 0 ? &two_byte_[index] : nullptr;
        if (kept != nullptr && *kept != 0) {
            return *kept;
        }
        // kKnown is set in every stored value, so a character that is neither graph, alnum nor
        // space is kept as 1 and not taken for an entry still to be filled.
        const uint8_t kinds = kKnown | (cp_->Utf8IsGraph(c) != 0 ? kGraph : 0) | (cp_->Utf8IsAlnum(c) != 0 ? kAlnum : 0) |
                              (cp_->Utf8IsSpace(c) != 0 ? kSpace : 0);
        if (kept != nullptr) {
            *kept = kinds;
        }
        return kinds;
    }

    const CCharSet& set_;
    transcode_interface* cp_;
    bool utf8_;
    bool cjk_;
    bool apostrophe_word_;
    // Written from const methods, hence mutable. A Classifier must therefore not be shared between
    // threads; Tokenize makes one for each call.
    mutable uint8_t two_byte_[ling::kTwoByteChars] = {};  // by ling::TwoByteIndex
};

// Gathers a variable list that ends with 0. The values 1049, 1033, 0 give two entries, and a first
// value of -1 returns -1, which SetFromSet reads as every language. The next argument is fetched
// before the capacity is tested, so the closing 0 must be there even after a full list.
int CollectLcidList(int first, va_list args, int* out, int capacity) {
    if (first == -1) {
        return -1;
    }
    int n = 0;
    for (int lcid = first; lcid != 0 && n < capacity; lcid = va_arg(args, int)) {
        out[n++] = lcid;
    }
    return n;
}

}  // namespace

// Walks the strings character by character, skips what cannot start a token and appends the rest
// in rising offset order, which the mark search in Process depends on. Tokens point into the
// strings and are not copies, so the strings must stay in place while the tokens are in use.
int CLingProc::Tokenize(LingProcBuffers* buffers) const {
    if (const int rc = TextState(); rc != LP_OK) {
        return rc;
    }
    if (buffers == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    buffers->tokens.Clear();
    // Cleared before the work starts, so a failure half way leaves the buffers marked as not
    // tokenised. A detected language came from the old tokens and goes with them.
    buffers->tokenised = buffers->detected = 0;
    const Classifier classify(*core_->slots[0]->charset, (flags_ & LP_FLAG_UTF8) != 0,
                              (flags_ & LP_FLAG_CJK_SPLIT) != 0);
    const uint64_t max_length = core_->max_token_length;
    // Offset of the current string in all the strings taken end to end. With strings "ab" and "c",
    // the token c gets offset 2.
    uint64_t base = 0;
    for (int64_t s = 0; s < buffers->StringCount(); ++s) {
        const LingProcString string = buffers->String(s);
        const char* text = string.bytes;
        const size_t length = static_cast<size_t>(string.length);
        size_t i = 0;
        while (i < length) {
            // Reaching the word limit is not an error: the text counts as tokenised with the
            // tokens found so far.
            if (static_cast<uint64_t>(buffers->tokens.size()) >= max_words_) {
                buffers->tokenised = 1;
                return LP_OK;
            }
            CharInfo c = classify.At(text + i, length - i);
            if (!c.token) {
                i += static_cast<size_t>(c.length);
                continue;
            }
            const size_t start = i;
            // Word characters are gathered into a run. Punctuation and split CJK characters take
            // the other branch and form tokens of one character.
            if (c.word && !c.cjk) {
                i += static_cast<size_t>(c.length);
                while (i < length) {
                    const CharInfo next = classify.At(text + i, length - i);
                    // The limit is in bytes and is tested before a character is added, so
                    // characters are not cut. With a limit of 4, "abcdef" gives "abcd" and then
                    // "ef".
                    if (!next.word || next.cjk || i - start + static_cast<size_t>(next.length) > max_length) {
                        break;
                    }
                    i += static_cast<size_t>(next.length);
                }
            } else {
                i += static_cast<size_t>(c.length);
            }
            if (i == start) {
                return LP_INCONSISTENT;
            }
            uint16_t flags = 0;
            // The start of a later string counts as following a separator, as if the strings were
            // kept apart by one. The very first position of the text does not.
            if ((start == 0 && s > 0) || (start > 0 && classify.At(text + classify.Previous(text, start),
                                                                    length - classify.Previous(text, start))
                                                           .separator)) {
                flags |= kAfterSeparator;
            }
            if (i < length) {
                const CharInfo after = classify.At(text + i, length - i);
                const size_t beyond = i + static_cast<size_t>(after.length);
                if (beyond >= length || classify.At(text + beyond, length - beyond).separator) {
                    flags |= kBeforeSeparator;
                }
            }
            const LingProcToken token{text + start, base + start, static_cast<uint16_t>(i - start), flags};
            if (const int rc = LingGrowFailure(buffers->tokens.Append(&token, 1)); rc != LP_OK) {
                return rc;
            }
        }
        base += length;
    }
    buffers->tokenised = 1;
    return LP_OK;
}

// Counts for each language slot how many tokens are in its stop-word list and reports the two
// slots with the most hits. Tokens are first normalised into copy, since the lists are searched by
// exact text and key.
int CLingProc::DetectLanguage(LingProcBuffers* buffers) const {
    if (const int rc = TextState(); rc != LP_OK) {
        return rc;
    }
    if (buffers == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    buffers->detected = 0;
    buffers->language1 = buffers->language2 = 0;
    if (buffers->tokenised == 0) {
        if (const int rc = Tokenize(buffers); rc != LP_OK) {
            return rc;
        }
    }
    const CCharSet& set = *core_->slots[0]->charset;
    transcode_interface* cp = set.codepage();
    const bool utf8 = (flags_ & LP_FLAG_UTF8) != 0 && cp != nullptr;
    int64_t hits[kMaxSlots] = {};
    // The text stops at 1024 bytes; the extra room takes the NUL written after it. Longer tokens
    // are compared by their beginning.
    char copy[1024 + 8];
    // Two-byte characters as the interface lowered them, kept for the text.
    struct LoweredChar {
        uint8_t known;
        char bytes[2];
    };
    LoweredChar lowered[ling::kTwoByteChars] = {};  // by ling::TwoByteIndex
    for (int64_t t = 0; t < buffers->tokens.size(); ++t) {
        const LingProcToken& token = buffers->Token(t);
        size_t n = 0;
        for (size_t i = 0; i < token.length && n < 1024;) {
            const char* c = token.start + i;
            if (utf8 && static_cast<uint8_t>(*c) < 0x80) {
                // The code-page interface lowers only A-Z among ASCII characters.
                if (n + 1 > 1024) {
                    break;
                }
                const char b = *c;
                copy[n++] = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 0x20) : b;
                ++i;
            } else if (utf8) {
                // Soft hyphens, U+00AD, are dropped so that a word holding them still matches its
                // plain spelling in the list.
                if (token.length - i >= 2 && static_cast<uint8_t>(c[0]) == 0xC2 && static_cast<uint8_t>(c[1]) == 0xAD) {
                    i += 2;
                    continue;
                }
                const size_t left = token.length - i;
                if (const int known = left >= 2 ? ling::TwoByteIndex(c) : -1; known >= 0 && lowered[known].known != 0) {
                    if (n + 2 > 1024) {
                        break;
                    }
                    copy[n] = lowered[known].bytes[0];
                    copy[n + 1] = lowered[known].bytes[1];
                    n += 2;
                    i += 2;
                    continue;
                }
                char one[ling::kPadSize] = {};
                std::memcpy(one, c, left < 8 ? left : 8);
                int step = cp->Utf8CharLength(one);
                if (step <= 0 || static_cast<size_t>(step) > left) {
                    step = 1;
                }
                if (n + static_cast<size_t>(step) > 1024) {
                    break;
                }
                std::memcpy(copy + n, c, static_cast<size_t>(step));
                // The interface lowers the character in place, so it is closed with a NUL first;
                // the next character or the final NUL overwrites this one.
                copy[n + static_cast<size_t>(step)] = '\0';
                const int index = step == 2 ? ling::TwoByteIndex(one) : -1;
                LoweredChar* kept = index >= 0 ? &lowered[index] : nullptr;
                if (kept != nullptr && kept->known != 0) {
                    copy[n] = kept->bytes[0];
                    copy[n + 1] = kept->bytes[1];
                } else {
                    cp->Utf8CharToLower(copy + n);
                    if (kept != nullptr) {
                        *kept = LoweredChar{1, {copy[n], copy[n + 1]}};
                    }
                }
                n += static_cast<size_t>(step);
                i += static_cast<size_t>(step);
            } else {
                auto b = static_cast<uint8_t>(*c);
                ++i;
                // Here ignorable bytes are dropped, then the byte is lowered, then punctuation is
                // folded. The class is read again after lowering because the fold concerns the
                // lowered byte.
                if ((set.Class(b) & CS_IGNORABLE) != 0) {
                    continue;
                }
                b = set.Lower(b);
                if ((set.Class(b) & CS_PUNCT) != 0) {
                    b = set.Fold(b);
                }
                copy[n++] = static_cast<char>(b);
            }
        }
        copy[n] = '\0';
        // The key depends on the text alone, so it is made once and passed to the list of each
        // slot.
        const StopWordList::Key key = StopWordList::KeyOf(copy, n);
        for (uint64_t s = 1; s < core_->slot_count; ++s) {
            const StopWordList* list = core_->slots[s]->stop_words;
            // A language slot without a list makes detection fail as soon as there is a token to
            // look up, rather than quietly counting as zero hits.
            const int rc = list != nullptr ? list->HoldsStopWord(copy, n, key) : LP_WRONG_STATE;
            if (rc < 0) {
                return LP_INCONSISTENT;
            }
            if (rc == 1) {
                ++hits[s];
            }
        }
    }
    int first = 0, second = 0;
    for (uint64_t s = 1; s < core_->slot_count; ++s) {
        // The strict comparison lets the lower slot win a tie. Hits of 3, 5 and 5 in slots 1 to 3
        // give slot 2 as first and slot 3 as second.
        if (hits[s] > 0 && (first == 0 || hits[s] > hits[first])) {
            first = static_cast<int>(s);
        }
    }
    for (uint64_t s = 1; s < core_->slot_count; ++s) {
        if (static_cast<int>(s) != first && hits[s] > 0 && (second == 0 || hits[s] > hits[second])) {
            second = static_cast<int>(s);
        }
    }
    // With no hits first and second stay 0, so the lcid of the neutral slot is reported.
    buffers->language1 = core_->slots[first]->lcid;
    buffers->language2 = core_->slots[second]->lcid;
    buffers->detected = 1;
    return LP_OK;
}

// Asks the slot's null module first and its dictionary only when that finds nothing; an error also
// ends the search. Position 15 marks a module that is not to be asked.
int CLingProc::LanguageLemmas(int slot, uint32_t* out, uint64_t capacity, const char* word, size_t length,
                              uint32_t options) {
    LanguageSlot* s = core_->slots[slot];
    if (Enabled(s->null_position) && s->null_position != 15) {
        LingModule* m = s->null_module;
        if (m->ops->lemmatize == nullptr) {
            return LP_NO_OPERATION;
        }
        if (const int rc = m->ops->lemmatize(m->instance, out, capacity, word, length, options); rc != 0) {
            return rc;
        }
    }
    s->used = 1;
    if (s->dictionary_position != 15 && Enabled(s->dictionary_position)) {
        LingModule* m = s->dictionary;
        if (m->ops->lemmatize == nullptr) {
            return LP_NO_OPERATION;
        }
        return m->ops->lemmatize(m->instance, out, capacity, word, length, options);
    }
    return 0;
}

// Tries positions 1 and 2, then the chosen languages, then the neutral dictionary. The result is
// the number of lemmas found, which can exceed capacity, and Process uses that to make room and
// ask again. Negative values are errors.
int CLingProc::WordLemmas(uint32_t* out, uint64_t capacity, const char* word, size_t length, uint32_t options,
                          const int8_t* language_set) {
    for (int position = 1; position <= 2; ++position) {
        if (Enabled(position)) {
            LingModule* m = core_->registry[position].holder;
            // These two modules see the word as it was written, before any look-alike conversion.
            // An answer from either one ends the search.
            if (const int rc = m->ops->lemmatize(m->instance, out, capacity, word, length, options); rc != 0) {
                return rc;
            }
        }
    }
    // Declared outside the condition because word may point into it for the rest of the function.
    char converted[ling::kConvertBufferSize];
    if ((flags_ & LP_FLAG_LOOK_ALIKE) != 0) {
        const int by_default = (flags_ & LP_FLAG_LOOK_ALIKE_LATIN) != 0 ? 1 : 0;
        const bool utf8 = (flags_ & LP_FLAG_UTF8) != 0;
        const int type = core_->look_alike.DecideConversion(word, length, by_default, by_default, utf8);
        if (type != 0) {
            size_t n = 0;
            core_->look_alike.ConvertWord(type, converted, sizeof converted, &n, word, length, utf8);
            word = converted;
            length = n;
        }
    }
    if (out == nullptr) {
        capacity = 0;
    }
    uint64_t found = 0;
    for (uint64_t s = 1; s < core_->slot_count && s < kMaxSlots; ++s) {
        if (language_set[s] == 0) {
            continue;
        }
        // Once the room is used up, later modules get a null pointer and capacity 0, so they still
        // count without writing.
        const bool room = found < capacity;
        const int rc = LanguageLemmas(static_cast<int>(s), room ? out + found : nullptr, room ? capacity - found : 0,
                                      word, length, options);
        if (rc < 0) {
            return rc;
        }
        found += static_cast<uint64_t>(rc);
        if ((flags_ & LP_FLAG_FIRST_LANGUAGE) != 0 && rc > 0) {
            break;
        }
    }
    // The neutral dictionary is a fallback: it is asked when no language answered, or in addition
    // when the flag wants it.
    if (found > 0 && (flags_ & LP_FLAG_ALSO_NEUTRAL) == 0) {
        return static_cast<int>(found);
    }
    if (!Enabled(0)) {
        return static_cast<int>(found);
    }
    core_->slots[0]->used = 1;
    LingModule* m = core_->slots[0]->dictionary;
    const bool room = found < capacity;
    const int rc = m->ops->lemmatize(m->instance, room ? out + found : nullptr, room ? capacity - found : 0, word,
                                     length, options);
    return rc < 0 ? rc : static_cast<int>(found) + rc;
}

// Fills set, which must have kMaxSlots entries. A negative count selects every language slot, and
// an lcid without a slot is passed over silently. Slot 0 stays 0 because WordLemmas decides on the
// neutral dictionary by itself.
int CLingProc::SetFromSet(int8_t* set, const int* lcids, int count) const {
    std::memset(set, 0, kMaxSlots);
    if (count < 0) {
        for (uint64_t s = 1; s < core_->slot_count; ++s) {
            set[s] = 1;
        }
        return LP_OK;
    }
    for (int i = 0; i < count; ++i) {
        const int index = LanguageIndex(lcids[i]);
        if (index >= 1 && index < kMaxSlots) {
            set[index] = 1;
        }
    }
    return LP_OK;
}

// The languages follow as a list ended by 0, or a single -1 for all of them. A first value of 0
// selects none, which leaves positions 1 and 2 and the neutral dictionary.
int CLingProc::LemmatizeWord(uint32_t* out, uint64_t capacity, const char* word, size_t length, int lcid, ...) {
    if (const int rc = TextState(); rc != LP_OK) {
        return rc;
    }
    if (word == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    ForgetLearntWhenFull();
    int lcids[16];
    va_list args;
    va_start(args, lcid);
    const int n = CollectLcidList(lcid, args, lcids, 16);
    va_end(args);
    int8_t set[kMaxSlots];
    SetFromSet(set, lcids, n);
    return WordLemmas(out, capacity, word, length, kProcessOptions, set);
}

// Produces one LingProcWord for each token, pointing by index at its run of ids, and then maps the
// marks to token ranges. Tokens and languages already in the buffers are used again; what is
// missing is made here.
int CLingProc::Process(LingProcBuffers* buffers, LingProcResult* result, uint32_t options) {
    if (const int rc = TextState(); rc != LP_OK) {
        return rc;
    }
    if (buffers == nullptr || result == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    // Done once, before the first id of this result is made, and not between tokens.
    ForgetLearntWhenFull();
    result->Reset();
    if (buffers->tokenised == 0) {
        if (const int rc = Tokenize(buffers); rc != LP_OK) {
            return rc;
        }
    }
    int32_t l1 = buffers->language1, l2 = buffers->language2;
    if ((flags_ & LP_FLAG_CHOOSE_LANGUAGES) != 0) {
        // A language already in the buffers takes precedence over detection. When detection has
        // run and found nothing, the pair 1049 and 1033 is used.
        if (buffers->language1 == 0) {
            if (buffers->detected == 0) {
                if (const int rc = DetectLanguage(buffers); rc != LP_OK) {
                    return rc;
                }
            }
            l1 = buffers->language1;
            l2 = buffers->language2;
            if (l1 == 0) {
                l1 = 1049;
                l2 = 1033;
            }
        }
        if (l1 == 1049 && l2 == 0) {
            l2 = 1033;
        }
    }
    result->language1 = l1;
    result->language2 = l2;
    int8_t set[kMaxSlots];
    if ((flags_ & (LP_FLAG_CHOOSE_LANGUAGES | LP_FLAG_NAMED_LANGUAGES)) != 0) {
        const int pair[2] = {l1, l2};
        SetFromSet(set, pair, 2);
    } else {
        SetFromSet(set, nullptr, -1);
    }
    const auto tokens = static_cast<uint64_t>(buffers->tokens.size());
    if (tokens == 0) {
        return LP_OK;
    }
    // A first estimate of one and a half ids for each token, so 100 tokens reserve 150. The loop
    // reserves more as needed, while words gets exactly one entry for each token.
    if (result->ids.Reserve(tokens + tokens / 2) == nullptr || result->words.Reserve(tokens) == nullptr) {
        return LP_NO_MEMORY;
    }
    const bool cached = result->cache.Enabled();
    for (uint64_t t = 0; t < tokens; ++t) {
        const LingProcToken& token = buffers->tokens.data()[t];
        // Kept as an index and not as a pointer, so it stays right when a later Reserve moves the
        // ids.
        const uint64_t first = result->ids.Count();
        uint64_t count = 0;
        const int64_t hit = cached ? result->cache.Find(token.start, token.length) : -1;
        if (hit >= 0) {
            const LingProcWord earlier = result->Word(static_cast<uint64_t>(hit));
            void* room = result->ids.Reserve(earlier.lemma_count);
            if (room == nullptr) {
                return LP_NO_MEMORY;
            }
            // The source address is taken after Reserve for the same reason. The ids are copied,
            // so a repeated word has a run of its own.
            std::memcpy(room, result->ids.At(earlier.first_lemma), earlier.lemma_count * sizeof(uint32_t));
            if (result->ids.Commit(earlier.lemma_count) != LP_OK) {
                return LP_INCONSISTENT;
            }
            count = earlier.lemma_count;
        } else {
            auto* room = static_cast<uint32_t*>(result->ids.Reserve(3));
            if (room == nullptr) {
                return LP_NO_MEMORY;
            }
            uint64_t capacity = result->ids.FreeRoom();
            int rc = WordLemmas(room, capacity, token.start, token.length, options, set);
            if (rc < 0) {
                return rc;
            }
            // The first pass only counted what did not fit. After making room the word is asked
            // again, and a different count means that the modules disagree with themselves.
            if (static_cast<uint64_t>(rc) > capacity) {
                room = static_cast<uint32_t*>(result->ids.Reserve(static_cast<uint64_t>(rc)));
                if (room == nullptr) {
                    return LP_NO_MEMORY;
                }
                capacity = result->ids.FreeRoom();
                if (WordLemmas(room, capacity, token.start, token.length, options, set) != rc) {
                    return LP_INCONSISTENT;
                }
            }
            // A token without lemmas gets the single id 0, so each word has at least one id.
            if (rc == 0) {
                room[0] = 0;
                rc = 1;
            }
            if (result->ids.Commit(static_cast<uint64_t>(rc)) != LP_OK) {
                return LP_INCONSISTENT;
            }
            count = static_cast<uint64_t>(rc);
            if (cached) {
                // The word is not yet appended, so the present count is the index it is about to
                // get.
                result->cache.Insert(token.start, token.length, result->words.Count());
            }
        }
        // The flags come from this token even on a cache hit, since the same word may stand next
        // to a separator in one place and not in another.
        auto* word = static_cast<LingProcWord*>(result->words.Reserve(1));
        if (word == nullptr) {
            return LP_NO_MEMORY;
        }
        *word = LingProcWord{first, static_cast<uint16_t>(count), token.flags};
        if (result->words.Commit(1) != LP_OK) {
            return LP_INCONSISTENT;
        }
    }
    result->mark_ranges.Clear();
    const LingProcToken* list = buffers->tokens.data();
    for (int64_t m = 0; m < buffers->marks.size(); ++m) {
        const LingProcMark mark = buffers->marks.data()[m];
        uint64_t lo = 0, hi = tokens;
        // Finds the first token that starts at or after the mark. With offsets 0, 4 and 9 and a
        // mark from 3 of length 6, lo is 1, the end is 9 and one token is counted. A token that
        // starts before the mark and reaches into it is left out.
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (list[mid].offset < mark.start) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        // The end is held at the largest value when start plus length would wrap around.
        const uint64_t end = mark.length > ~uint64_t{0} - mark.start ? ~uint64_t{0} : mark.start + mark.length;
        uint64_t count = 0;
        while (lo + count < tokens && list[lo + count].offset < end) {
            ++count;
        }
        // A mark that covers no token leaves no range, so ranges are matched to marks by id and
        // not by position.
        if (count != 0) {
            const LingProcMarkRange range{mark.id, lo, count};
            if (const int rc = LingGrowFailure(result->mark_ranges.Append(&range, 1)); rc != LP_OK) {
                return rc;
            }
        }
    }
    return LP_OK;
}
