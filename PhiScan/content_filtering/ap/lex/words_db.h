#pragma once

// The module's dictionary of weighted words and phrases, loaded once from a database entry into a
// trie that the text analysers walk one character at a time, without locks, once loading is over.
//
// A walk: FindByKey on the root for a word's first character, then lex::FindChild with each entry
// reached for the next. An entry whose info is above 255 ends a term; its term index (info >> 8)
// selects the term record, or with kPhraseIndexFlag a phrase entry with the head's record and its
// variants.
//
// Trust: the lexicon entry comes from the database container and is treated as hostile. Every read
// is bounded by the entry; insertion and the search-kind pass are loops, not recursion, so a long
// term cannot exhaust the stack; a lexicon that the 23-bit term index cannot address fails to load.
//
// Not handled: inserting a character into a node costs a move of the node's later entries, so a
// node of very many children filled in descending order loads slowly.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ap/readable.h"

namespace lex {

struct TermData {
    int16_t weight = 0;  // 0: the term counts for nothing
    int32_t group = 0;   // 0: none
    uint16_t type_flags = 0;
};

// How an entry's child is searched; set on every entry that has a child once loading is over.
enum class SearchKind : uint8_t { Binary = 0, Empty = 1, Single = 2, Range = 3, Linear = 4 };

constexpr uint32_t kPhraseIndexFlag = 0x800000;
// The 23 bits of a term index: term records 1 to kMaxTermRecords besides the zero record, and
// kMaxPhraseEntries phrase entries. A larger lexicon would write one term's index into another's.
constexpr uint32_t kMaxTermRecords = 0x7FFFFF;
constexpr uint32_t kMaxPhraseEntries = 0x800000;

struct TrieNode;
struct LexiconLine;

struct TrieEntry {
    wchar_t character;  // compared as a signed 32-bit value
    TrieNode* child;
    uint32_t info;  // low byte: the child's SearchKind; upper 24 bits: the term index, 0 for none

    bool HasTerm() const { return info > 255; }
    uint32_t TermIndex() const { return info >> 8; }
    SearchKind Kind() const { return static_cast<SearchKind>(info & 0xFF); }
};

// Entries sorted by character; no character twice.
struct TrieNode {
    std::vector<TrieEntry> entries;

    template <typename F>
    void ForEachChild(F&& handler) {
        for (TrieEntry& entry : entries) handler(entry);
    }
};

// The position of c among the node's entries, or -1.
int32_t FindByKey(const TrieNode& node, wchar_t c);
// The position of c in the parent entry's child by the parent's search kind; -1 without a child.
int32_t FindChild(const TrieEntry& parent, wchar_t c);

struct PhraseWord {
    int16_t gap;     // never 0
    int16_t length;  // characters of the word
    const TrieEntry* entry;  // the entry the word ends on; words match by its identity
};

struct PhraseVariant {
    std::vector<PhraseWord> words;  // the words after the head
    TermData record;
};

struct PhraseEntry {
    TermData record;  // the head's own record: zero unless a plain term of the same text set it
    std::vector<PhraseVariant> variants;  // in file order
};

template <typename Ch>
struct Character {
    class TermAllocator {
    public:
        virtual uint32_t Add(const TermData& record) = 0;
        virtual void Set(uint32_t index, const TermData& record) = 0;
        virtual ~TermAllocator() = default;
    };
};

// The entry names of the mail (0) and web (1) lexicons.
extern const char* const LexiconNames[2];

template <typename Ch>
class WordsDB;

template <>
class WordsDB<wchar_t> {
public:
    class PhrTermAllocator;
    class TermAllocator;

    WordsDB();
    ~WordsDB();
    WordsDB(const WordsDB&) = delete;
    WordsDB& operator=(const WordsDB&) = delete;

    // Loads the entry LexiconNames[number] and its optional ".types" entry. Throws ap::Error
    // ("null readable file" without the entry, "bad lexical cast: ..." for a gap that is not a
    // number, "lexicon: too many terms" / "lexicon: too many phrases"); std::bad_alloc propagates.
    void Load(const std::shared_ptr<ap::FileSystemI>& file_system, int number);

    const TrieNode& Root() const { return *root_; }

    // For an entry with a term (info above 255): the record of its term index.
    const TermData& TermRecord(uint32_t index) const;
    // For a term index with kPhraseIndexFlag: the head's phrase variants.
    const std::vector<PhraseVariant>& PhraseVariants(uint32_t index) const;

    // Test hooks: the node-pool block sizes, oldest first, and lowered index limits.
    std::vector<uint32_t> NodePoolBlockSizesForTest() const;
    void SetLimitsForTest(uint32_t max_term_records, uint32_t max_phrase_entries) {
        max_term_records_ = max_term_records;
        max_phrase_entries_ = max_phrase_entries;
    }
    size_t TermRecordCountForTest() const { return terms_.size(); }
    size_t PhraseEntryCountForTest() const { return phrases_.size(); }

private:
    struct NodeBlock;

    TrieNode* NewNode();
    void InsertTerm(std::wstring_view term, const TermData& record);
    void InsertWord(std::wstring_view word) { InsertTerm(word, TermData()); }
    const TrieEntry* Walk(std::wstring_view word) const;
    void ComputeSearchKinds();
    uint32_t CountPhraseWords(std::wstring_view text);
    void MakePhrase(const LexiconLine& line);
    void FreeNodes();

    NodeBlock* blocks_ = nullptr;  // the newest
    TrieNode* root_ = nullptr;
    std::unique_ptr<Character<wchar_t>::TermAllocator> allocator_;
    std::vector<TermData> terms_;
    std::vector<PhraseEntry> phrases_;
    uint32_t max_term_records_ = kMaxTermRecords;
    uint32_t max_phrase_entries_ = kMaxPhraseEntries;
};

// Splits phrase text: word, then "(" gap ")" word any number of times. A "(" without a later ")"
// ends the text. Throws ap::Error "bad lexical cast: ..." for a gap that is not a signed 32-bit
// decimal number.
template <typename OnWord, typename OnGap>
void SplitPhrase(std::wstring_view text, OnWord&& on_word, OnGap&& on_gap);

int32_t ParsePhraseGap(std::wstring_view text);

template <typename OnWord, typename OnGap>
void SplitPhrase(std::wstring_view text, OnWord&& on_word, OnGap&& on_gap) {
    size_t open = text.find(L'(');
    if (open == std::wstring_view::npos) {
        on_word(text);
        return;
    }
    size_t start = 0;
    for (;;) {
        on_word(text.substr(start, open - start));
        const size_t close = text.find(L')', open + 1);
        if (close == std::wstring_view::npos) return;
        on_gap(ParsePhraseGap(text.substr(open + 1, close - open - 1)));
        open = text.find(L'(', close + 1);
        start = close + 1;
        if (open == std::wstring_view::npos) {
            on_word(text.substr(start));
            return;
        }
    }
}

}  // namespace lex
