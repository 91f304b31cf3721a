#pragma once

// Lexicon counting of running text, word by word: a word counts only when the whole word is a
// term, and phrases are followed word by word, each word within its allowance of words in between.
// A warm counter allocates nothing per character: its occurrence vectors are cleared, not freed.

#include <cstdint>
#include <vector>

#include "ap/lex/words_db.h"
#include "internal/html/url_stats.h"

namespace lex {

// Where a counter counts, and the type flags it leaves out (0x100 for visible text).
struct LexSink {
    ap::UrlStats* block = nullptr;
    uint32_t mask = 0;
};

class LexCounter {
public:
    // Neither is owned; both outlive the counter.
    LexCounter(const WordsDB<wchar_t>& db, LexSink sink) : db_(&db), sink_(sink) {}

    // One word character, already lowered.
    void AddChar(wchar_t ch);
    void EndWord();
    bool InWord() const { return in_word_; }

    void AddLexeme(const TermData& record);
    void AddPhrase(const PhraseVariant& phrase);

    ap::UrlStats& block() const { return *sink_.block; }

private:
    struct Occurrence {
        const PhraseVariant* phrase;
        uint32_t element;  // index into phrase->words of the word awaited
        int16_t wait;
        int16_t remaining;
    };

    void StartPhrases(const TrieEntry* entry);
    void AdvancePhrase(Occurrence& o, const TrieEntry* entry);
    void RemoveSpent();
    void Settle();

    const WordsDB<wchar_t>* db_;
    LexSink sink_;
    const TrieNode* node_ = nullptr;
    int32_t entry_ = -1;
    int32_t length_ = 0;
    bool in_word_ = false;
    std::vector<Occurrence> pending_;
    std::vector<Occurrence> fresh_;
    const std::vector<PhraseVariant>* heads_ = nullptr;
};

// Separators (below "0", ":" to "@", "[" to "`", "{" to "~", U+00A0 to U+00BF, U+2010 to U+205E)
// end the word; any other character is lowered (A to Z only) and added.
inline bool IsWordSeparator(wchar_t ch) {
    const auto c = static_cast<uint32_t>(ch);
    return c < 0x30 || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E) ||
           (c >= 0xA0 && c <= 0xBF) || (c >= 0x2010 && c <= 0x205E);
}

inline void WordFeed(LexCounter& counter, bool& in_word, wchar_t ch) {
    if (IsWordSeparator(ch)) {
        if (in_word) {
            in_word = false;
            if (counter.InWord()) counter.EndWord();
        }
        return;
    }
    if (ch >= L'A' && ch <= L'Z') ch = static_cast<wchar_t>(ch + 0x20);
    counter.AddChar(ch);
    in_word = true;
}

inline bool IsCjkIdeograph(wchar_t ch) {
    const auto c = static_cast<uint32_t>(ch);
    return c >= 0x3400 && c <= 0x9FAF;
}

}  // namespace lex
