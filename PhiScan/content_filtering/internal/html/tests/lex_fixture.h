#pragma once

// The counting tests' lexicon, packed as the bases are, loaded once per test program.

#include <memory>

#include "lexicon_fixture.h"

namespace htmltest {

// bank 40 (organisation 7), secure 20, zero of weight 0, typed 50 with type 0x100, übank, and the
// phrases "a b" (gap 1, weight 60), "c d" (gap 2, weight 70, organisation 9), "e f" (weight 0).
inline const char kCounterLexicon[] =
    "bank 40 7\nsecure 20 0\nzero 0 0\ntyped 50 0\n\xc3\xbc" "bank 30 0\n"
    "a(1)b 60 0\nc(2)d 70 9\ne(1)f 0 0\nbank(1)secure 35 0\n\n";
inline const char kCounterTypes[] = "0 0 0 256 0 0 0 0 0";

inline const lex::WordsDB<wchar_t>& CounterLexicon() {
    static const auto db = [] {
        auto d = std::make_unique<lex::WordsDB<wchar_t>>();
        lextest::Fixture f;
        f.lexicon = kCounterLexicon;
        f.types = kCounterTypes;
        d->Load(lextest::Container(f), 0);
        return d;
    }();
    return *db;
}

}  // namespace htmltest
