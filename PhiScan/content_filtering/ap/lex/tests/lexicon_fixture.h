#pragma once

// Lexicons for the tests, written as UTF-8, converted by glibc's iconv and packed by the packing
// script, as the bases are built.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ap/lex/words_db.h"
#include "ap/packed_file.h"
#include "memory_file.h"
#include "pack.h"

namespace lextest {

inline std::string Utf32(const std::string& utf8) {
    vextest::TempDir dir;
    const auto file = dir.Write("lexicon.txt", utf8);
    return aptest::CommandOutput("iconv -f UTF-8 -t UTF-32BE '" + file.string() + "'");
}

struct Fixture {
    std::string lexicon;  // UTF-8 text, or absent with `no_lexicon`
    std::optional<std::string> types;
    std::string tail;  // raw bytes after the converted text
    bool no_lexicon = false;
    int number = 0;
};

inline std::shared_ptr<ap::FileSystemI> Container(const Fixture& f) {
    const std::string name = lex::LexiconNames[f.number];
    std::vector<std::pair<std::string, std::string>> entries = {{"other", "x"}};
    if (!f.no_lexicon) entries.emplace_back(name, Utf32(f.lexicon) + f.tail);
    if (f.types) entries.emplace_back(name + ".types", *f.types);
    return ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(aptest::Pack(entries)));
}

// The entry a word ends on, walked as the analysers walk it, or null.
inline const lex::TrieEntry* Find(const lex::WordsDB<wchar_t>& db, std::wstring_view word) {
    if (word.empty()) return nullptr;
    const int32_t first = lex::FindByKey(db.Root(), word[0]);
    if (first < 0) return nullptr;
    const lex::TrieEntry* entry = &db.Root().entries[static_cast<size_t>(first)];
    for (size_t i = 1; i < word.size(); ++i) {
        const int32_t next = lex::FindChild(*entry, word[i]);
        if (next < 0) return nullptr;
        entry = &entry->child->entries[static_cast<size_t>(next)];
    }
    return entry;
}

}  // namespace lextest
