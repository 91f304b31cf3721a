#pragma once

// The word lists built into the library: stop words, suffixes and exception words per language,
// in the language's 8-bit code page (windows-1251 for Russian, ISO-8859-1 otherwise) or in UTF-8.

#include <cstddef>

namespace ling {

enum class ListKind { kStopWords, kSuffixes, kExceptions };

struct WordList {
    const char* const* words;  // NUL-terminated, in list order
    size_t count;
};

// Null for a language without such a list.
const WordList* BuiltInList(ListKind kind, int lcid, bool utf8);

}  // namespace ling
