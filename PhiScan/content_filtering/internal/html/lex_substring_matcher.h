#pragma once

// Lexicon counting inside words: every position starts a match, so a term is found within a longer
// string (the text of a URL). No lowering, no separators; a term counts from four characters on.
// The cursor vectors are kept across characters, so a warm matcher rarely allocates.

#include <cstdint>
#include <vector>

#include "ap/lex/words_db.h"
#include "internal/html/url_stats.h"

namespace lex {

class LexSubstringMatcher {
public:
    // Neither is owned; the two blocks may be one.
    LexSubstringMatcher(const WordsDB<wchar_t>& db, ap::UrlStats& words, ap::UrlStats& phrases)
        : db_(&db), words_(&words), phrases_(&phrases) {}

    void Feed(wchar_t ch);

private:
    struct PhraseCursor {
        const PhraseVariant* phrase;
        uint32_t element;
        uint16_t remaining;
    };
    struct Cursor {
        int32_t entry;
        int32_t length;
        const TrieNode* node;
        std::vector<PhraseCursor> attached;
    };

    void CountWord(const TermData& record);
    void CountPhrase(const PhraseVariant& phrase);

    const WordsDB<wchar_t>* db_;
    ap::UrlStats* words_;
    ap::UrlStats* phrases_;
    std::vector<Cursor> active_;
    std::vector<PhraseCursor> waiting_;
    std::vector<PhraseCursor> taken_;
    std::vector<PhraseCursor> advanced_;
};

}  // namespace lex
