/*
 * Turns words into 32-bit ids and back through interchangeable tables of operations: a dictionary
 * that learns words, a number module, a punctuation module and an empty table. The top four bits
 * of an id hold the module's position, and the functions that turn ids into text answer 0 for an
 * id of another position. A word dictionary is set up from built-in lists or read from storage
 * sections, and either way first closes what the instance held. Lemmatizing normalises the word,
 * cuts a suffix and looks up or appends the stem, and the id records the parts needed to rebuild
 * the text. Numbers and punctuation need no stored words, since their ids hold the value itself.
 */
#include "LingModules.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "LingCodes.h"
#include "Sections.h"
#include "StringTree.h"
#include "WordLists.h"
#include "pat_tree.h"
#include "transcode_interface.h"

namespace {

constexpr uint32_t kHeaderMagic = 0x05095950;
// Sixteen big-endian words of four bytes, written by WdSave and read by WdOpenWith.
constexpr size_t kHeaderSize = 64;
// Size of the buffer for the normalised word: 1022 bytes of text at most, and the NUL.
constexpr size_t kWorkSize = 1023;
constexpr uint64_t kMinStem = 2;
// The largest value of the eight-bit suffix field, used for a trailing '$'. Numbers from the
// suffix tree have to stay below it to be told apart.
constexpr uint32_t kSuffixMarker = 255;

// ---- word dictionary ----

// What the code-page interface says of one two-byte UTF-8 character (Latin-1, Greek and Cyrillic
// letters are all two bytes), asked once per character rather than once per occurrence.
struct TwoByteChar {
    uint8_t known;
    uint8_t upper;
    uint8_t lower;
    uint8_t allowed;  // of the lowered character, when the options ask for the check
    char lowered[2];
};

// State of one word dictionary, neutral or for a language. A null charset means closed, and the
// character set is borrowed, so it must outlive the instance. The neutral kind has no suffixes and
// no exceptions.
struct WordDictionary {
    const VEXAllocator* allocator;
    uint32_t magic;
    uint32_t versions[4];
    uint8_t flag;
    LingModuleInfo info;
    const CCharSet* charset;
    StringTree* suffixes;
    __pat_tree* exceptions;
    __pat_tree* main;
    // Entries depend on the character set and the options, so WdClose drops the table along with
    // them.
    TwoByteChar* two_byte;  // by ling::TwoByteIndex, made on the first such character
};

// Zeroed memory is the closed state, which lets WdClose run on a new instance at once.
void* WdCreate(const VEXAllocator* allocator) {
    auto* d = static_cast<WordDictionary*>(VEXCalloc(allocator, sizeof(WordDictionary)));
    if (d != nullptr) {
        d->allocator = allocator;
    }
    return d;
}

// Frees the contents but not the instance, which can then be set up again. Closing twice does no
// harm, because the first call leaves the pointers null.
int WdClose(void** instance) {
    auto* d = instance != nullptr ? static_cast<WordDictionary*>(*instance) : nullptr;
    if (d == nullptr) {
        return LP_OK;
    }
    StringTree::Destroy(d->suffixes);
    pat_tree_free(d->exceptions);
    pat_tree_free(d->main);
    VEXFree(d->allocator, d->two_byte);
    // Saved across the clearing, since WdDestroy needs it to free the instance itself.
    const VEXAllocator* allocator = d->allocator;
    std::memset(static_cast<void*>(d), 0, sizeof *d);
    d->allocator = allocator;
    return LP_OK;
}

void WdDestroy(void** instance) {
    if (instance == nullptr || *instance == nullptr) {
        return;
    }
    WdClose(instance);
    auto* d = static_cast<WordDictionary*>(*instance);
    VEXFree(d->allocator, d);
    *instance = nullptr;
}

// A negative value asks for the defaults of the kind, yet its bit 0x20 is still honoured. For a
// language, -1 has that bit set and gives 0x3f, while -33 has it clear and gives 0x1f. The neutral
// kind lacks 0x10, the check for allowed characters.
int DefaultOptions(int32_t kind, int32_t options) {
    if (options >= 0) {
        return options;
    }
    int o = kind == LM_KIND_LANGUAGE ? 0x1f : 0xf;
    if ((options & 0x20) != 0) {
        o |= 0x20;
    }
    return o;
}

// The dictionary's language and code page must both be those of the character set. A set without a
// language matches nothing.
bool Matches(const CCharSet* set, uint32_t lcid, uint32_t code_page) {
    return set != nullptr && set->language() != CCharSet::kNoLanguage && static_cast<uint32_t>(set->language()) == lcid &&
           static_cast<uint32_t>(set->code_page()) == code_page;
}

// Sets up an empty dictionary that learns its words from WdLemmatize. An instance made here stays
// with the caller even when the call fails, closed and ready for another try or for WdDestroy.
int WdInit(const VEXAllocator* allocator, void** instance, CCharSet* const* cell, const LingModuleConfig* config) {
    if (instance == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (*instance == nullptr && (*instance = WdCreate(allocator)) == nullptr) {
        return LP_NO_MEMORY;
    }
    // Comes before the configuration is checked, so a call with bad arguments also loses the old
    // contents.
    WdClose(instance);
    auto* d = static_cast<WordDictionary*>(*instance);
    const CCharSet* set = cell != nullptr ? *cell : nullptr;
    if (config == nullptr || set == nullptr || (config->kind != LM_KIND_NEUTRAL && config->kind != LM_KIND_LANGUAGE)) {
        return LP_BAD_ARGUMENT;
    }
    LingModuleInfo& info = d->info;
    info.kind = static_cast<uint32_t>(config->kind);
    info.word1 = info.word2 = 1;
    info.lcid = static_cast<uint32_t>(config->lcid);
    info.code_page = static_cast<uint32_t>(config->code_page);
    // The kind goes above the low 24 bits: kind 2 with lcid 1049 gives 0x02000419.
    info.combined = info.kind * (1u << 24) + info.lcid;
    info.position = static_cast<uint32_t>(config->code);
    // A length outside 1 to 1023 is replaced by 1023, so both 0 and 5000 end up there.
    info.max_token_length =
        config->max_token_length >= 1 && config->max_token_length <= 1023 ? config->max_token_length : 1023;
    info.min_stem_length = kMinStem;
    info.options = static_cast<uint32_t>(DefaultOptions(config->kind, config->options));
    // info refers to the instance itself, so closing also wipes the fields just filled.
    if (!Matches(set, info.lcid, info.code_page)) {
        WdClose(instance);
        return LP_BAD_ARGUMENT;
    }
    d->charset = set;
    if (config->kind == LM_KIND_LANGUAGE) {
        // Option 0x20 selects the UTF-8 form of the built-in lists, which has to agree with the
        // bytes WdLemmatize compares.
        const bool utf8 = (info.options & 0x20) != 0;
        const ling::WordList* suffixes = ling::BuiltInList(ling::ListKind::kSuffixes, config->lcid, utf8);
        const ling::WordList* exceptions = ling::BuiltInList(ling::ListKind::kExceptions, config->lcid, utf8);
        if (suffixes == nullptr || exceptions == nullptr) {
            WdClose(instance);
            return LP_BAD_ARGUMENT;
        }
        d->suffixes = StringTree::Create(allocator);
        d->exceptions = pat_tree_create(allocator);
        if (d->suffixes == nullptr || d->exceptions == nullptr) {
            WdClose(instance);
            return LP_NO_MEMORY;
        }
        for (size_t i = 0; i < suffixes->count; ++i) {
            if (d->suffixes->AddSuffix(suffixes->words[i]) != 0) {
                WdClose(instance);
                return LP_NO_MEMORY;
            }
        }
        for (size_t i = 0; i < exceptions->count; ++i) {
            if (pat_tree_append(d->exceptions, exceptions->words[i]) == 0) {
                WdClose(instance);
                return LP_NO_MEMORY;
            }
        }
    }
    d->main = pat_tree_create(allocator);
    if (d->main == nullptr) {
        WdClose(instance);
        return LP_NO_MEMORY;
    }
    return LP_OK;
}

// Reads a dictionary from up to four sections: the header at s, suffixes at s + 1, exceptions at s
// + 2 and the main tree at s + 3. The neutral kind uses the first and last of these.
int WdOpenWith(void** instance, CCharSet* const* cell, fstorage* storage, uint32_t s, bool with_exceptions) {
    if (instance == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (*instance == nullptr && (*instance = WdCreate(vex_get_allocator())) == nullptr) {
        return LP_NO_MEMORY;
    }
    WdClose(instance);
    auto* d = static_cast<WordDictionary*>(*instance);
    const CCharSet* set = cell != nullptr ? *cell : nullptr;
    if (storage == nullptr || set == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    const uint8_t* header = ling::SectionData(storage, s, kHeaderSize);
    if (header == nullptr) {
        return LP_NO_SECTION;
    }
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
        w[i] = ling::LoadBE32(header + 4 * i);
    }
    // Which version word has to be 1 depends on the flag in word 5: word 3 when it is set, word 1
    // otherwise.
    if (w[0] != kHeaderMagic || w[7] != 1 || (w[5] != 0 ? w[3] : w[1]) != 1) {
        return LP_BAD_FORMAT;
    }
    if (!Matches(set, w[9], w[10])) {
        return LP_BAD_ARGUMENT;
    }
    d->magic = w[0];
    std::memcpy(d->versions, w + 1, sizeof d->versions);
    d->flag = static_cast<uint8_t>(w[5]);
    // The header words from 9 on follow the order of the fields in LingModuleInfo, and WdSave
    // writes them in that order too.
    d->info = LingModuleInfo{w[6], 1, 1, w[9], w[10], w[11], w[12], w[13], w[14], w[15]};
    d->charset = set;
    // Up to this point the instance is still closed and a plain return is enough. From here on it
    // holds fields and trees, so failures have to close it.
    const auto fail = [&](int rc) {
        WdClose(instance);
        return rc;
    };
    if (w[6] != LM_KIND_NEUTRAL) {
        size_t size = 0;
        const uint8_t* list = ling::SectionData(storage, s + 1, 0, &size);
        if (list == nullptr) {
            return fail(LP_NO_SECTION);
        }
        d->suffixes = StringTree::Create(d->allocator);
        if (d->suffixes == nullptr) {
            return fail(LP_NO_MEMORY);
        }
        char suffix[kWorkSize + 1];
        // The list is a run of NUL-terminated suffixes ended by an empty one or by the end of the
        // section, as in "ing", "ed", "".
        for (size_t at = 0; at < size && list[at] != 0;) {
            const void* nul = std::memchr(list + at, 0, size - at);
            // Without a NUL the rest of the section is the last suffix. The step of n + 1 then
            // goes past size and ends the loop.
            const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - (list + at))
                                            : size - at;
            if (n > kWorkSize) {
                return fail(LP_BAD_FORMAT);
            }
            // Copied because the section may end without a NUL, while AddSuffix takes a terminated
            // string.
            std::memcpy(suffix, list + at, n);
            suffix[n] = '\0';
            if (d->suffixes->AddSuffix(suffix) != 0) {
                return fail(LP_NO_MEMORY);
            }
            at += n + 1;
        }
        if (with_exceptions) {
            d->exceptions = pat_tree_fs_open_ro(d->allocator, storage, s + 2);
            if (d->exceptions == nullptr) {
                return fail(LP_NO_SECTION);
            }
        }
    }
    d->main = pat_tree_fs_open_ro(d->allocator, storage, s + 3);
    if (d->main == nullptr) {
        return fail(LP_NO_SECTION);
    }
    return LP_OK;
}

int WdOpen(void** instance, CCharSet* const* cell, fstorage* storage, uint32_t s) {
    return WdOpenWith(instance, cell, storage, s, true);
}
// The same opening without the exceptions section, so its absence does not make this variant fail.
int WdOpenCheck(void** instance, CCharSet* const* cell, fstorage* storage, uint32_t s) {
    return WdOpenWith(instance, cell, storage, s, false);
}

// Writes the sections that WdOpenWith reads. A closed dictionary, or a storage whose flag is not
// 0, is refused before anything is written.
int WdSave(void* instance, fstorage* storage, uint32_t s, uint8_t big_endian, int64_t) {
    auto* d = static_cast<WordDictionary*>(instance);
    if (storage == nullptr || d == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (d->charset == nullptr || fstorage_get_flag(storage) != 0) {
        return LP_WRONG_STATE;
    }
    uint8_t* header = ling::PrepareSection(storage, s, kHeaderSize);
    if (header == nullptr) {
        return LP_NO_SECTION;
    }
    const LingModuleInfo& i = d->info;
    // The four version words are all 1, which satisfies the reader whichever of them it checks.
    // big_endian is recorded in word 5 and passed to the trees, while the header itself is
    // big-endian in either case.
    const uint32_t w[16] = {kHeaderMagic, 1, 1, 1, 1, big_endian != 0 ? 1u : 0u, i.kind, 1, 1, i.lcid,
                            i.code_page, i.combined, i.position, static_cast<uint32_t>(i.max_token_length),
                            static_cast<uint32_t>(i.min_stem_length), i.options};
    for (int k = 0; k < 16; ++k) {
        ling::StoreBE32(header + 4 * k, w[k]);
    }
    if (d->suffixes != nullptr) {
        // Starts at 1 for the empty string that ends the list: "ing" and "ed" need 4 + 3 + 1 = 8
        // bytes.
        size_t size = 1;
        for (int id = 1; const char* suffix = d->suffixes->GetString(id); ++id) {
            size += std::strlen(suffix) + 1;
        }
        uint8_t* data = ling::PrepareSection(storage, s + 1, size);
        if (data == nullptr) {
            return LP_NO_SECTION;
        }
        size_t at = 0;
        // Suffixes go out by number from 1, and WdOpenWith adds them in that same order. The order
        // matters because ids hold suffix numbers.
        for (int id = 1; const char* suffix = d->suffixes->GetString(id); ++id) {
            const size_t n = std::strlen(suffix) + 1;
            std::memcpy(data + at, suffix, n);
            at += n;
        }
        data[at] = 0;
    }
    if (d->exceptions != nullptr && pat_tree_fs_save(d->exceptions, storage, s + 2, big_endian) != 0) {
        return LP_NO_SECTION;
    }
    if (d->main != nullptr && pat_tree_fs_save(d->main, storage, s + 3, big_endian) != 0) {
        return LP_NO_SECTION;
    }
    return LP_OK;
}

// Gives up the main tree and keeps the rest of the instance. Afterwards WdLemmaText answers 0 for
// ids of this dictionary, counting and enumerating find nothing, and a second drop reports the
// wrong state.
int WdDrop(void* instance) {
    auto* d = static_cast<WordDictionary*>(instance);
    if (d == nullptr || d->main == nullptr) {
        return LP_WRONG_STATE;
    }
    pat_tree_free(d->main);
    d->main = nullptr;
    return LP_OK;
}

bool IsSoftHyphen(const char* p, size_t left) {
    return left >= 2 && static_cast<uint8_t>(p[0]) == 0xC2 && static_cast<uint8_t>(p[1]) == 0xAD;
}

// Returns 1 with an id, 0 when the word has none, or a negative code. It builds a normalised copy
// while counting letter cases, splits off a suffix, then finds the stem in the main tree or adds
// it. The 1 is returned even if there was no room for the id, so callers can count first.
int WdLemmatize(void* instance, uint32_t* out, uint64_t capacity, const char* word, size_t length, uint32_t call) {
    auto* d = static_cast<WordDictionary*>(instance);
    if (word == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (d == nullptr || d->charset == nullptr) {
        return LP_WRONG_STATE;
    }
    const CCharSet& set = *d->charset;
    // Bits as used below: 0x1 lowers, 0x2 and 0x4 fold bytes by class, 0x8 drops ignorable
    // characters, 0x10 refuses words with characters that are not allowed, and 0x20 counts the
    // length in characters.
    const uint32_t options = d->info.options;
    transcode_interface* cp = set.codepage();
    const bool utf8 = set.utf8() && cp != nullptr;
    // A length with all bits set means that the word ends with a NUL.
    if (length == ~size_t{0}) {
        length = std::strlen(word);
    }
    char work[kWorkSize];
    size_t n = 0;
    size_t chars = 0;
    int upper = 0, lower = 0;
    int first_cased = 0;  // 1 upper, 2 lower
    for (size_t i = 0; i < length;) {
        if (!utf8) {
            auto b = static_cast<uint8_t>(word[i++]);
            const uint32_t cls = set.Class(b);
            if ((options & 0x8) != 0 && (cls & CS_IGNORABLE) != 0) {
                continue;
            }
            // Case is taken from the original byte, before lowering, because the id has to
            // remember it.
            if ((cls & CS_UPPER) != 0) {
                ++upper;
                first_cased = first_cased == 0 ? 1 : first_cased;
            } else if ((cls & CS_LOWER) != 0) {
                ++lower;
                first_cased = first_cased == 0 ? 2 : first_cased;
            }
            if ((options & 0x1) != 0) {
                b = set.Lower(b);
            }
            if (((options & 0x2) != 0 && (set.Class(b) & CS_FOLDS) != 0) ||
                ((options & 0x4) != 0 && (set.Class(b) & CS_PUNCT) != 0)) {
                b = set.Fold(b);
            }
            // Tested on the byte after lowering and folding. One character that is not allowed
            // rejects the whole word instead of being dropped.
            if ((options & 0x10) != 0 && set.Allowed(b) == 0) {
                return 0;
            }
            // A word too long for the buffer gets no id at all; cutting it would give different
            // words the same id.
            if (n >= kWorkSize - 1) {
                return 0;
            }
            work[n++] = static_cast<char>(b);
            ++chars;
            continue;
        }
        const auto ascii = static_cast<uint8_t>(word[i]);
        if (ascii < 0x80) {
            // ASCII: the character set's tables answer as the code-page interface would.
            ++i;
            const uint32_t cls = set.Class(ascii);
            if ((cls & CS_UPPER) != 0) {
                ++upper;
                first_cased = first_cased == 0 ? 1 : first_cased;
            } else if ((cls & CS_LOWER) != 0) {
                ++lower;
                first_cased = first_cased == 0 ? 2 : first_cased;
            }
            const uint8_t b = (options & 0x1) != 0 && ascii >= 'A' && ascii <= 'Z' ? ascii + 0x20 : ascii;
            // The apostrophe passes without the table when bit 0 of the mode is clear, the same
            // condition under which Classifier lets it join words.
            if ((options & 0x10) != 0 && !(b == '\'' && (set.mode() & 1) == 0) && set.Allowed(b) == 0) {
                return 0;
            }
            if (n >= kWorkSize - 1) {
                return 0;
            }
            work[n++] = static_cast<char>(b);
            ++chars;
            continue;
        }
        // A character met before needs neither the padded copy nor the interface.
        const int index = length - i >= 2 ? ling::TwoByteIndex(word + i) : -1;
        // Right for a character already in the table, since entries are filled for two-byte
        // characters alone. For others the interface decides the length.
        int step = 2;
        if (index < 0 || d->two_byte == nullptr || d->two_byte[index].known == 0) {
            char pad[ling::kPadSize];
            step = cp->Utf8CharLength(ling::PaddedChar(word + i, length - i, pad));
            if (step <= 0 || static_cast<size_t>(step) > length - i) {
                step = 1;
            }
        }
        const char* c = word + i;
        i += static_cast<size_t>(step);
        if ((options & 0x8) != 0 && IsSoftHyphen(c, static_cast<size_t>(step))) {
            continue;
        }
        // Leaves room for the NUL written just after the character, which the calls on copy rely
        // on.
        if (n + static_cast<size_t>(step) > kWorkSize - 1) {
            return 0;
        }
        char* copy = work + n;
        std::memcpy(copy, c, static_cast<size_t>(step));
        copy[step] = '\0';
        // Made on the first two-byte character, so plain ASCII text costs no table. If it stays
        // null, the general path further down gives the answers.
        if (step == 2 && index >= 0 && d->two_byte == nullptr) {
            d->two_byte =
                vex::NewZeroedArray<TwoByteChar>(d->allocator, ling::kTwoByteChars);
        }
        if (TwoByteChar* e = step == 2 && index >= 0 && d->two_byte != nullptr ? &d->two_byte[index] : nullptr;
            e != nullptr) {
            if (e->known == 0) {
                char one[3] = {copy[0], copy[1], 0};
                // Upper and lower are asked before lowering and allowed after it, because the case
                // counts concern the original letter and the check concerns the stored one. known
                // is set last, when the entry is complete.
                e->upper = cp->Utf8IsUpper(one) != 0 ? 1 : 0;
                e->lower = cp->Utf8IsLower(one) != 0 ? 1 : 0;
                if ((options & 0x1) != 0) {
                    cp->Utf8CharToLower(one);
                }
                e->lowered[0] = one[0];
                e->lowered[1] = one[1];
                e->allowed = (options & 0x10) != 0 ? set.Allowed(set.GetCharCode(one)) : 1;
                e->known = 1;
            }
            if (e->upper != 0) {
                ++upper;
                first_cased = first_cased == 0 ? 1 : first_cased;
            } else if (e->lower != 0) {
                ++lower;
                first_cased = first_cased == 0 ? 2 : first_cased;
            }
            copy[0] = e->lowered[0];
            copy[1] = e->lowered[1];
            // C2 92 is the apostrophe that Classifier also accepts inside words, so it is exempt
            // from the check under the same mode bit.
            const bool apostrophe = static_cast<uint8_t>(copy[0]) == 0xC2 && static_cast<uint8_t>(copy[1]) == 0x92;
            if ((options & 0x10) != 0 && !(apostrophe && (set.mode() & 1) == 0) && e->allowed == 0) {
                return 0;
            }
            n += 2;
            ++chars;
            continue;
        }
        // Characters without a table entry take this path: those of other lengths, malformed
        // bytes, and two-byte ones when there is no table. The order of the questions is the same
        // as above.
        if (cp->Utf8IsUpper(copy) != 0) {
            ++upper;
            first_cased = first_cased == 0 ? 1 : first_cased;
        } else if (cp->Utf8IsLower(copy) != 0) {
            ++lower;
            first_cased = first_cased == 0 ? 2 : first_cased;
        }
        if ((options & 0x1) != 0) {
            cp->Utf8CharToLower(copy);
        }
        if ((options & 0x10) != 0) {
            const bool apostrophe = (step == 1 && copy[0] == '\'') ||
                                    (step == 2 && static_cast<uint8_t>(copy[0]) == 0xC2 &&
                                     static_cast<uint8_t>(copy[1]) == 0x92);
            if (!(apostrophe && (set.mode() & 1) == 0) && set.Allowed(set.GetCharCode(copy)) == 0) {
                return 0;
            }
        }
        n += static_cast<size_t>(step);
        ++chars;
    }
    // Reached with nothing left when the word was empty or made up of ignorable characters.
    if (n == 0) {
        return 0;
    }
    work[n] = '\0';
    // 3 is a leading capital with small letters, 2 mostly capitals, 1 small letters and 0 no case.
    // So "Word" gives 3, "WORD" 2, "word" 1 and "123" 0; "wORD" starts small but has more capitals
    // and gives 2.
    const int case_class = lower > 0 && first_cased == 1 ? 3 : upper > lower ? 2 : lower > 0 ? 1 : 0;

    uint32_t suffix_id = 0;
    size_t stem = n;
    if (d->suffixes != nullptr) {
        const bool counts_chars = (options & 0x20) != 0;
        // A trailing '$' is cut off and kept as the marker, so "abc$" shares its stem with "abc".
        // A lone "$" stays whole, as the stem would be empty.
        if (n > 1 && work[n - 1] == '$') {
            stem = n - 1;
            suffix_id = kSuffixMarker;
        } else if ((counts_chars ? chars : n) > d->info.min_stem_length &&
                   pat_tree_lookup(d->exceptions, work, 0) == 0) {
            // The search starts after the first two characters, or bytes when characters are not
            // counted, so a suffix cannot take them. With "ing" in the list, "walking" is searched
            // from "lking" and leaves "walk".
            const char* tail = work + 2;
            if (counts_chars && utf8) {
                tail = reinterpret_cast<const char*>(
                    cp->Utf8SkipChars(reinterpret_cast<const unsigned char*>(work), n, 2));
                if (tail == nullptr) {
                    tail = work + n;
                }
            }
            const int k = d->suffixes->FindLongestSuffix(tail);
            if (k > 0) {
                suffix_id = static_cast<uint32_t>(k);
                // The suffix length is in bytes, as is n, so this holds for UTF-8 too.
                stem = n - std::strlen(d->suffixes->GetString(k));
            }
        }
        work[stem] = '\0';
    }
    uint32_t w = pat_tree_lookup(d->main, work, 0);
    if (w == 0) {
        // The word number must fit its field: 26 bits in a neutral id, but 18 bits in a language
        // id, where the eight bits above hold the suffix. That makes at most 262143 stems for a
        // language.
        const uint32_t limit = d->info.kind == LM_KIND_NEUTRAL ? 0x3ffffff : 0x3ffff;
        // With the lookup-only bit set, or when the numbers are used up, an unknown word gets no
        // id and the tree stays as it is.
        if ((call & kLemmatizeLookupOnly) != 0 || static_cast<uint64_t>(pts_items_count(d->main)) + 1 > limit) {
            return 0;
        }
        w = pat_tree_append(d->main, work);
        if (w == 0) {
            return 0;
        }
    }
    // From the top: 4 bits of position, 2 of case, 8 of suffix and 18 of word number. Position 3,
    // case 3, suffix 5 and word 1000 give 0x3C1403E8. A neutral id has suffix 0, which frees those
    // bits for larger word numbers.
    const uint32_t id = (d->info.position << 28) | (static_cast<uint32_t>(case_class) << 26) | (suffix_id << 18) | w;
    if (out != nullptr && capacity != 0) {
        *out = id;
    }
    return 1;
}

// Rebuilds the text from the fields of the id and returns its length in bytes. It yields the
// normalised spelling with the case class applied, not the original word: "wORD" comes back as
// "WORD".
int WdLemmaText(void* instance, uint32_t id, char* buffer, size_t size) {
    auto* d = static_cast<WordDictionary*>(instance);
    if (buffer == nullptr || size == 0) {
        return LP_BAD_ARGUMENT;
    }
    if (d == nullptr || d->charset == nullptr) {
        return LP_WRONG_STATE;
    }
    buffer[0] = '\0';
    if ((id >> 28) != d->info.position || d->main == nullptr) {
        return 0;
    }
    const bool language = d->info.kind != LM_KIND_NEUTRAL;
    const char* word = pts_find_id(d->main, language ? (id & 0x3ffff) : (id & 0x3ffffff));
    if (word == nullptr) {
        return 0;
    }
    const char* suffix = "";
    // In a neutral id these bits belong to the word number, so they must not be read as a suffix.
    const uint32_t suffix_id = language ? (id >> 18) & 0xff : 0;
    if (suffix_id == kSuffixMarker) {
        suffix = "$";
    } else if (suffix_id != 0) {
        suffix = d->suffixes != nullptr ? d->suffixes->GetString(static_cast<int>(suffix_id)) : nullptr;
        if (suffix == nullptr) {
            return 0;
        }
    }
    const size_t wl = std::strlen(word), sl = std::strlen(suffix);
    // Text and NUL must both fit. Otherwise the buffer is left empty and the length is returned,
    // so a result of at least size tells the caller how much is needed.
    if (wl + sl >= size) {
        return static_cast<int>(wl + sl);
    }
    std::memcpy(buffer, word, wl);
    std::memcpy(buffer + wl, suffix, sl + 1);
    const CCharSet& set = *d->charset;
    transcode_interface* cp = set.codepage();
    const uint32_t case_class = (id >> 26) & 3;
    // Raises the first small letter and stops, passing over characters without case: the stored
    // "2nd" becomes "2Nd".
    if (case_class == 3) {
        if (set.utf8() && cp != nullptr) {
            for (size_t i = 0; i < wl + sl;) {
                char pad[ling::kPadSize];
                const char* c = ling::PaddedChar(buffer + i, wl + sl - i, pad);
                const int step = cp->Utf8CharLength(c);
                if (step > 0 && static_cast<size_t>(step) <= wl + sl - i && cp->Utf8IsLower(c) != 0) {
                    // Near the end of the text c is the padded copy and not the buffer. The letter
                    // is then raised in the copy and its bytes are put back.
                    if (c == buffer + i) {
                        cp->Utf8CharToUpper(buffer + i);
                    } else {
                        cp->Utf8CharToUpper(pad);
                        std::memcpy(buffer + i, pad, static_cast<size_t>(step));
                    }
                    break;
                }
                i += step > 0 ? static_cast<size_t>(step) : 1;
            }
        } else {
            for (size_t i = 0; i < wl + sl; ++i) {
                const auto b = static_cast<uint8_t>(buffer[i]);
                if ((set.Class(b) & CS_LOWER) != 0) {
                    buffer[i] = static_cast<char>(set.Upper(b));
                    break;
                }
            }
        }
    } else if (case_class == 2) {
        set.ToUpper(buffer, wl + sl);
    }
    return static_cast<int>(wl + sl);
}

// Reports word numbers from 1 up with the case and suffix bits left at 0, so a language dictionary
// yields bare stems. A non-zero answer from the callback stops the walk and is returned. The count
// is read once, so words learnt during the walk are not visited.
int WdEnumerate(void* instance, LingEnumerateCallback callback, void* user) {
    auto* d = static_cast<WordDictionary*>(instance);
    if (d == nullptr || d->main == nullptr || callback == nullptr) {
        return 0;
    }
    const uint32_t count = pts_items_count(d->main);
    for (uint32_t i = 1; i <= count; ++i) {
        if (const int rc = callback((d->info.position << 28) | i, user); rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Points into the instance, so the pointer is good until WdDestroy, and WdClose zeroes what it
// shows.
const LingModuleInfo* WdInfo(void* instance) {
    return instance != nullptr ? &static_cast<WordDictionary*>(instance)->info : nullptr;
}

uint64_t WdCount(void* instance) {
    auto* d = static_cast<WordDictionary*>(instance);
    return d == nullptr || d->main == nullptr ? 0 : pts_items_count(d->main);
}

// ---- number and character dictionaries ----

struct SmallDictionary {
    // The number and character modules share this structure. They own nothing besides the instance
    // itself, so destroying it is a single free.
    const VEXAllocator* allocator;
    const CCharSet* charset;
    LingModuleInfo info;
    int64_t cached_count;  // -1 until the first count
};

void SmallDestroy(void** instance) {
    if (instance != nullptr && *instance != nullptr) {
        auto* d = static_cast<SmallDictionary*>(*instance);
        VEXFree(d->allocator, d);
        *instance = nullptr;
    }
}

// Shared set-up for both modules. A number module may not have position 0, because the number 0
// would then get id 0, which Process writes for a token without lemmas.
int SmallInit(const VEXAllocator* allocator, void** instance, CCharSet* const* cell, const LingModuleConfig* config,
              uint32_t kind) {
    if (instance == nullptr || cell == nullptr || *cell == nullptr || config == nullptr ||
        (kind == LM_KIND_NUMBER && config->code == 0)) {
        return LP_BAD_ARGUMENT;
    }
    if (*instance == nullptr) {
        *instance = VEXCalloc(allocator, sizeof(SmallDictionary));
        if (*instance == nullptr) {
            return LP_NO_MEMORY;
        }
    }
    auto* d = static_cast<SmallDictionary*>(*instance);
    d->allocator = allocator;
    d->charset = *cell;
    const bool number = kind == LM_KIND_NUMBER;
    d->info = LingModuleInfo{};
    d->info.kind = kind;
    d->info.position = static_cast<uint32_t>(config->code);
    d->info.max_token_length = number ? 63 : 1;
    d->info.min_stem_length = 1;
    // By default numbers have no options, while characters get 0x4, the folding of punctuation.
    d->info.options = static_cast<uint32_t>(config->options >= 0 ? config->options : (number ? 0 : 4));
    // The count depends on the character set, which may have changed when an instance is set up
    // again.
    d->cached_count = -1;
    return LP_OK;
}

int NumInit(const VEXAllocator* allocator, void** instance, CCharSet* const* cell, const LingModuleConfig* config) {
    return SmallInit(allocator, instance, cell, config, LM_KIND_NUMBER);
}

// The value itself becomes the low 26 bits of the id, so nothing is stored. Leading zeros are
// lost: "007" and "7" get the same id.
int NumLemmatize(void* instance, uint32_t* out, uint64_t capacity, const char* word, size_t length, uint32_t) {
    auto* d = static_cast<SmallDictionary*>(instance);
    if (d == nullptr || word == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (length == ~size_t{0}) {
        length = std::strlen(word);
    }
    if (length == 0 || length > 63) {
        return 0;
    }
    const CCharSet& set = *d->charset;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        const auto b = static_cast<uint8_t>(word[i]);
        // Only the ASCII digits have a value here, whatever else a code page calls a digit.
        if (b < '0' || b > '9' || (!set.utf8() && (set.Class(b) & CS_DIGIT) == 0)) {
            return 0;
        }
        value = value * 10 + (b - '0');
        // Tested after each digit, so the value cannot overflow however many digits follow.
        // "67108863" still gets an id and "67108864" does not.
        if (value > 0x3ffffff) {
            return 0;
        }
    }
    if (out != nullptr && capacity != 0) {
        *out = (d->info.position << 28) + static_cast<uint32_t>(value);
    }
    return 1;
}

// Returns the number of digits whether or not they were written, so a null buffer can be used to
// ask for the length.
int NumLemmaText(void* instance, uint32_t id, char* buffer, size_t size) {
    auto* d = static_cast<SmallDictionary*>(instance);
    if (d == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if ((id >> 28) != d->info.position) {
        return 0;
    }
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u", id & 0x3ffffff);
    // The largest value has eight digits, so a size above 10 is enough without looking at n. With
    // a size of exactly n the digits are written without a NUL, and with less the buffer is left
    // alone.
    if (buffer != nullptr && (size > 10 || size >= static_cast<size_t>(n))) {
        std::memcpy(buffer, text, static_cast<size_t>(n));
        if (size > static_cast<size_t>(n)) {
            buffer[n] = '\0';
        }
    }
    return n;
}

// Offers every value from 0 to 0x3ffffff, more than 67 million calls unless the callback stops it
// with a non-zero answer.
int NumEnumerate(void* instance, LingEnumerateCallback callback, void* user) {
    auto* d = static_cast<SmallDictionary*>(instance);
    if (d == nullptr || callback == nullptr) {
        return 0;
    }
    for (uint32_t v = 0; v <= 0x3ffffff; ++v) {
        if (const int rc = callback((d->info.position << 28) + v, user); rc != 0) {
            return rc;
        }
    }
    return 0;
}

uint64_t NumCount(void*) { return 0x4000000; }

const LingModuleInfo* SmallInfo(void* instance) {
    return instance != nullptr ? &static_cast<SmallDictionary*>(instance)->info : nullptr;
}

int CharInit(const VEXAllocator* allocator, void** instance, CCharSet* const* cell, const LingModuleConfig* config) {
    return SmallInit(allocator, instance, cell, config, LM_KIND_CHARACTER);
}

// Gives an id to a text that is exactly one punctuation character, and 0 to anything else. At
// position 2 the character '!' gets 0x20000021.
int CharLemmatize(void* instance, uint32_t* out, uint64_t capacity, const char* word, size_t length, uint32_t) {
    auto* d = static_cast<SmallDictionary*>(instance);
    if (d == nullptr || word == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (length == ~size_t{0}) {
        length = std::strlen(word);
    }
    const CCharSet& set = *d->charset;
    transcode_interface* cp = set.codepage();
    const bool utf8 = set.utf8() && cp != nullptr;
    if (length == 0) {
        return 0;
    }
    uint32_t value;
    auto b = static_cast<uint8_t>(word[0]);
    if (!utf8) {
        if (length != 1) {
            return 0;
        }
        // Folding comes first and the class is read again after it, so the id is that of the
        // folded character and a fold that leaves punctuation gives none.
        if ((d->info.options & 0x4) != 0 && (set.Class(b) & CS_PUNCT) != 0) {
            b = set.Fold(b);
        }
        if ((set.Class(b) & CS_PUNCT) == 0) {
            return 0;
        }
        value = b;
    } else {
        if (cp->Utf8CountChars(reinterpret_cast<const unsigned char*>(word), length) != 1) {
            return 0;
        }
        char one[ling::kPadSize] = {};
        // A zero-filled copy, so that the interface can read a whole character without going past
        // the end of the word.
        std::memcpy(one, word, length < 8 ? length : 8);
        // ASCII is judged by the character set's table and the rest by the interface, which also
        // accepts symbols.
        if (b < 0x80 ? (set.Class(b) & CS_PUNCT) == 0 : cp->Utf8IsPunctOrSymbol(one) == 0) {
            return 0;
        }
        value = static_cast<uint32_t>(cp->Utf8DecodeChar(one)) & 0xffff;
    }
    if (out != nullptr && capacity != 0) {
        *out = (d->info.position << 28) + value;
    }
    return 1;
}

// Returns 1 when the id names a character, not a byte count. A null buffer or size 0 just asks
// whether the position matches, and a buffer too small for the character and its NUL gives 0.
int CharLemmaText(void* instance, uint32_t id, char* buffer, size_t size) {
    auto* d = static_cast<SmallDictionary*>(instance);
    if (d == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if ((id >> 28) != d->info.position) {
        return 0;
    }
    if (buffer == nullptr || size == 0) {
        return 1;
    }
    const CCharSet& set = *d->charset;
    transcode_interface* cp = set.codepage();
    if (set.utf8() && cp != nullptr) {
        char text[8] = {};
        const int n = cp->Utf8EncodeChar(text, static_cast<int>(id & 0xffff));
        if (n <= 0 || static_cast<size_t>(n) >= size) {
            return 0;
        }
        std::memcpy(buffer, text, static_cast<size_t>(n));
        buffer[n] = '\0';
        return 1;
    }
    if (size < 2) {
        return 0;
    }
    buffer[0] = static_cast<char>(id & 0xff);
    buffer[1] = '\0';
    return 1;
}

int CharEnumerate(void* instance, LingEnumerateCallback callback, void* user) {
    auto* d = static_cast<SmallDictionary*>(instance);
    if (d == nullptr || callback == nullptr) {
        return 0;
    }
    // In UTF-8 a single byte from 0x80 up is not a character, so the class table is read for ASCII
    // alone.
    const int last = d->charset->utf8() ? 127 : 255;
    for (int b = 0; b <= last; ++b) {
        if ((d->charset->Class(static_cast<uint8_t>(b)) & CS_PUNCT) != 0) {
            if (const int rc = callback((d->info.position << 28) + static_cast<uint32_t>(b), user); rc != 0) {
                return rc;
            }
        }
    }
    return 0;
}

uint64_t CharCount(void* instance) {
    auto* d = static_cast<SmallDictionary*>(instance);
    if (d == nullptr) {
        return 0;
    }
    // Counted on the first call and kept in the instance, so that call writes to it. SmallInit
    // sets the count back to -1.
    if (d->cached_count < 0) {
        transcode_interface* cp = d->charset->codepage();
        const bool utf8 = d->charset->utf8() && cp != nullptr;
        int64_t count = 0;
        for (int b = 0; b < 256; ++b) {
            // From 0x80 up b is a code point and not a byte in UTF-8, so it is encoded before the
            // interface is asked.
            if (utf8 && b >= 0x80) {
                char text[4] = {};
                if (cp->Utf8EncodeChar(text, b) > 0 && cp->Utf8IsPunctOrSymbol(text) != 0) {
                    ++count;
                }
            } else if ((d->charset->Class(static_cast<uint8_t>(b)) & CS_PUNCT) != 0) {
                ++count;
            }
        }
        d->cached_count = count;
    }
    return static_cast<uint64_t>(d->cached_count);
}

}  // namespace

// Three of the four opening entries do the same full opening; the fourth leaves out the
// exceptions.
const LingModuleOps kWordDictionaryOps = {
    WdCreate,    WdDestroy,    WdInit,    {},       WdOpen, WdOpen, WdOpen, WdOpenCheck, WdSave, WdDrop,
    WdClose,     WdLemmatize,  WdLemmaText, WdEnumerate, WdInfo, WdCount,
};
// There is nothing to open, save or drop here, so those entries are null and a caller has to test
// an entry before using it.
const LingModuleOps kNumberDictionaryOps = {
    nullptr, SmallDestroy, NumInit, {}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, NumLemmatize, NumLemmaText, NumEnumerate, SmallInfo, NumCount,
};
const LingModuleOps kCharacterDictionaryOps = {
    nullptr, SmallDestroy, CharInit, {}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, CharLemmatize, CharLemmaText, CharEnumerate, SmallInfo, CharCount,
};
// Every operation is null: LanguageLemmas answers LP_NO_OPERATION for such a module, and
// LingModuleDestroyInstance leaves it alone.
const LingModuleOps kNullModuleOps = {};

// Accepts a module at any stage of set-up, even without an instance or operations. The destroy
// functions above set the instance to null, so a second call does nothing.
void LingModuleDestroyInstance(LingModule* module) {
    if (module != nullptr && module->instance != nullptr && module->ops != nullptr && module->ops->destroy != nullptr) {
        module->ops->destroy(&module->instance);
    }
}

// Counts the words added to the main tree, such as those WdLemmatize appends for unknown stems.
uint64_t WordDictionaryLearnt(void* instance) {
    auto* d = static_cast<WordDictionary*>(instance);
    return d == nullptr ? 0 : pat_tree_added_count(d->main);
}

// Drops the added words from the main tree. Ids hold word numbers of that tree, so ids of learnt
// words must not be kept across this call.
void WordDictionaryForgetLearnt(void* instance) {
    auto* d = static_cast<WordDictionary*>(instance);
    if (d != nullptr) {
        pat_tree_drop_added(d->main);
    }
}
