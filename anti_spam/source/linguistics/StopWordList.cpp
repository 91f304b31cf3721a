/*
 * Keeps a list of stop words and tells whether a given word is among them. The words, built in for
 * a language or read from a storage section, go into a string tree, and BuildIndex then lays a
 * hash table over the tree's strings for lookups. Both loads empty the list first and set charset_
 * last, so Check and HoldsStopWord answer LP_WRONG_STATE until a load has succeeded. Save writes
 * the tree in the form that LoadStored reads.
 */
#include "StopWordList.h"

#include <cstring>
#include <string_view>

#include "DIdavo/VEXError.h"
#include "LingCodes.h"
#include "Sections.h"
#include "BSWords.h"
#include "WordLists.h"

StopWordList::StopWordList(const VEXAllocator* allocator)
    : allocator_(allocator), tree_(StringTree::Create(allocator)), index_(StdAllocator<Entry>(allocator)) {}

StopWordList::~StopWordList() { StringTree::Destroy(tree_); }

// The index entries point at the tree's strings, so the index is dropped before the tree is reset.
// A tree that could not be created shows up here as LP_NO_MEMORY, which stops both loads before
// they use it.
int StopWordList::Unbind() {
    charset_ = nullptr;
    Index(StdAllocator<Entry>(allocator_)).swap(index_);
    if (tree_ == nullptr) {
        return LP_NO_MEMORY;
    }
    try {
        tree_->Reset();
    } catch (const VEXErrorException&) {
        return LP_NO_MEMORY;
    }
    return LP_OK;
}

void StopWordList::Clear() { Unbind(); }

// Tree ids run from 1 without gaps, so the first null ends the count. The table size is a power of
// two, at least 16 and at least twice the count: 20 words get 64 slots.
int StopWordList::BuildIndex() {
    size_t count = 0;
    while (tree_->GetString(static_cast<int>(count) + 1) != nullptr) {
        ++count;
    }
    size_t slots = 16;
    while (slots < 2 * count) {
        slots *= 2;
    }
    try {
        Index index(slots, Entry{nullptr, 0, 0}, StdAllocator<Entry>(allocator_));
        for (size_t id = 1; id <= count; ++id) {
            const char* word = tree_->GetString(static_cast<int>(id));
            const size_t length = std::strlen(word);
            const uint32_t hash = zel::BSWords::Hash(std::string_view(word, length));
            size_t i = hash & (slots - 1);
            // Linear probing; the table is at most half full, so a free slot is always found.
            while (index[i].word != nullptr) {
                i = (i + 1) & (slots - 1);
            }
            index[i] = Entry{word, static_cast<uint32_t>(length), hash};
        }
        // The table is filled aside and swapped in only when complete, so running out of memory
        // leaves index_ as it was.
        index_.swap(index);
    } catch (const std::bad_alloc&) {
        return LP_NO_MEMORY;
    }
    return LP_OK;
}

// As the tree's FindPrefix: the word up to its first NUL, matched whole.
StopWordList::Key StopWordList::KeyOf(const char* word, size_t length) {
    // The hash must cover the same bytes as in BuildIndex, the word without its NUL. For "ab", a
    // NUL and "c" with length 4, the key has length 2.
    const size_t n = strnlen(word, length);
    return Key{n, zel::BSWords::Hash(std::string_view(word, n))};
}

// The key must come from this same word, since key.length bytes of it are compared. Probing
// follows the order of BuildIndex and may stop at the first free slot, because entries are not
// removed singly.
bool StopWordList::Contains(const char* word, Key key) const {
    // An empty index has no slot to probe, and size() - 1 would wrap to all ones.
    if (index_.empty()) {
        return false;
    }
    const size_t mask = index_.size() - 1;
    for (size_t i = key.hash & mask; index_[i].word != nullptr; i = (i + 1) & mask) {
        const Entry& e = index_[i];
        if (e.hash == key.hash && e.length == key.length && std::memcmp(e.word, word, key.length) == 0) {
            return true;
        }
    }
    return false;
}

int StopWordList::LoadBuiltIn(int lcid, const CCharSet* charset) {
    if (const int rc = Unbind(); rc != LP_OK) {
        return rc;
    }
    if (charset == nullptr || charset->language() == CCharSet::kNoLanguage) {
        return LP_BAD_ARGUMENT;
    }
    // The lists are kept in both encodings, so a UTF-8 set needs no conversion here.
    const ling::WordList* list = ling::BuiltInList(ling::ListKind::kStopWords, lcid, charset->utf8());
    if (list == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    // If adding or indexing fails, the words added so far stay in the tree, but charset_ is still
    // null, so the checks do not consult them.
    for (size_t i = 0; i < list->count; ++i) {
        if (tree_->AddPrefix(list->words[i]) != 0) {
            return LP_NO_MEMORY;
        }
    }
    if (const int rc = BuildIndex(); rc != LP_OK) {
        return rc;
    }
    charset_ = charset;
    return LP_OK;
}

// The section holds words one after another, each with its NUL, and an empty word or the section's
// end closes the list. Words enter the tree as stored, without conversion to the charset's
// encoding.
int StopWordList::LoadStored(fstorage* storage, uint32_t section, const CCharSet* charset) {
    if (const int rc = Unbind(); rc != LP_OK) {
        return rc;
    }
    if (charset == nullptr || charset->language() == CCharSet::kNoLanguage) {
        return LP_BAD_ARGUMENT;
    }
    size_t size = 0;
    const uint8_t* data = ling::SectionData(storage, section, 0, &size);
    if (data == nullptr) {
        return LP_NO_SECTION;
    }
    size_t at = 0;
    while (at < size && data[at] != 0) {
        const auto* word = reinterpret_cast<const char*>(data + at);
        const void* nul = std::memchr(word, 0, size - at);
        const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - word) : size - at;
        int rc;
        if (nul != nullptr) {
            rc = tree_->AddPrefix(word);
        } else {
            // The last word may run to the section's end without its NUL.
            auto* copy = static_cast<char*>(VEXMalloc(allocator_, n + 1));
            if (copy == nullptr) {
                return LP_NO_MEMORY;
            }
            std::memcpy(copy, word, n);
            copy[n] = '\0';
            rc = tree_->AddPrefix(copy);
            VEXFree(allocator_, copy);
        }
        if (rc != 0) {
            return LP_NO_MEMORY;
        }
        // Steps over the word and its NUL; after an unterminated last word this gives size + 1,
        // which ends the loop.
        at += n + 1;
    }
    if (const int rc = BuildIndex(); rc != LP_OK) {
        return rc;
    }
    charset_ = charset;
    return LP_OK;
}

int StopWordList::Save(fstorage* storage, uint32_t section) const {
    if (tree_ == nullptr) {
        return LP_INCONSISTENT;
    }
    // The extra byte is the empty word that closes the list: "a" and "bc" take 2 + 3 + 1 = 6
    // bytes.
    size_t size = 1;
    for (int id = 1; const char* word = tree_->GetString(id); ++id) {
        size += std::strlen(word) + 1;
    }
    uint8_t* data = ling::PrepareSection(storage, section, size);
    if (data == nullptr) {
        return LP_NO_SECTION;
    }
    size_t at = 0;
    for (int id = 1; const char* word = tree_->GetString(id); ++id) {
        const size_t n = std::strlen(word) + 1;
        // The second walk must match the first: no word may pass the measured size, and exactly
        // one byte must remain for the closing NUL.
        if (n > size - at) {
            return LP_INCONSISTENT;
        }
        std::memcpy(data + at, word, n);
        at += n;
    }
    if (at + 1 != size) {
        return LP_INCONSISTENT;
    }
    data[at] = 0;
    return LP_OK;
}

// Apart from the LP_ codes, 0 means not a word by the charset's rules, 1 an ordinary word and 2 a
// stop word.
int StopWordList::Check(const char* word, size_t length) const {
    if (charset_ == nullptr || tree_ == nullptr) {
        return LP_WRONG_STATE;
    }
    if (word == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    if (length == kAllOnes) {
        length = std::strlen(word);
    }
    if (length == 0 || !IsWord(word, length)) {
        return 0;
    }
    return Contains(word, KeyOf(word, length)) ? 2 : 1;
}

// Takes a key already made by KeyOf, so the word is not hashed again. The index is asked before
// IsWord, which spares the walk over the characters when the word is not listed. length must be
// the real one, as kAllOnes is not resolved here.
int StopWordList::HoldsStopWord(const char* word, size_t length, Key key) const {
    if (charset_ == nullptr || tree_ == nullptr) {
        return LP_WRONG_STATE;
    }
    if (word == nullptr) {
        return LP_BAD_ARGUMENT;
    }
    return length != 0 && Contains(word, key) && IsWord(word, length) ? 1 : 0;
}

// True when every character may stand in a word under the charset. Single-byte text is judged by
// the class table, UTF-8 by ASCII ranges and the code-page interface, without which no UTF-8 word
// passes.
bool StopWordList::IsWord(const char* word, size_t length) const {
    const bool utf8 = charset_->utf8();
    transcode_interface* cp = charset_->codepage();
    if (utf8 && cp == nullptr) {
        return false;
    }
    const bool apostrophe_is_word = (charset_->mode() & 1) == 0;
    for (size_t i = 0; i < length;) {
        const auto b = static_cast<uint8_t>(word[i]);
        if (!utf8) {
            const uint32_t cls = charset_->Class(b);
            if ((cls & CS_WORD) == 0) {
                return false;
            }
            // An ignorable word character passes without being in the allowed set; the others need
            // both.
            if ((cls & CS_IGNORABLE) == 0 && charset_->Allowed(b) == 0) {
                return false;
            }
            ++i;
            continue;
        }
        // The apostrophe 0x27 is kept out of this branch, since whether it counts depends on the
        // charset's mode.
        if (b < 0x80 && b != 0x27) {
            // ASCII letters and digits are the only ASCII word characters in UTF-8 mode.
            const bool alnum = (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
            if (!alnum || charset_->Allowed(b) == 0) {
                return false;
            }
            ++i;
            continue;
        }
        char pad[ling::kPadSize];
        const char* c = ling::PaddedChar(word + i, length - i, pad);
        const int n = cp->Utf8CharLength(c);
        // A character that claims more bytes than the word has left makes the whole word fail, so
        // the index never passes the end.
        if (n <= 0 || static_cast<size_t>(n) > length - i) {
            return false;
        }
        // 0xC2 0x92 is U+0092, the number that the right single quote has as a byte in
        // windows-1251. With bit 0 of the mode set, neither form is excused and both go on to the
        // tests below.
        const bool apostrophe = b == 0x27 || (n == 2 && b == 0xC2 && static_cast<uint8_t>(word[i + 1]) == 0x92);
        if (apostrophe && apostrophe_is_word) {
            i += static_cast<size_t>(n);
            continue;
        }
        if (cp->Utf8IsAlnum(c) == 0) {
            return false;
        }
        if (charset_->Allowed(charset_->GetCharCode(c)) == 0) {
            return false;
        }
        i += static_cast<size_t>(n);
    }
    return true;
}
