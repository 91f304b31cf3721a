#pragma once

// The lexeme statistics of one text source: how many words matched the lexicon, with which weights
// (per weight bucket), which organisations and which type flags.

#include <cstdint>
#include <set>

namespace ap {

// The signed sums of a long hostile text wrap instead of overflowing.
inline void AddWrapping(int32_t& field, int32_t value) {
    field = static_cast<int32_t>(static_cast<uint32_t>(field) + static_cast<uint32_t>(value));
}

struct UrlStats {
    int32_t total = 0;
    int32_t phrase_words = 0;
    int32_t word_weight[3] = {};
    uint64_t word_count[3] = {};
    int32_t phrase_weight[3] = {};
    uint64_t phrase_count[3] = {};
    int32_t since_lexeme = 0;
    std::set<int32_t> orgs;
    int32_t orgs_lex = 0;
    uint32_t type_flags = 0;
    uint32_t last_flags = 0;

    // since_lexeme and last_flags describe a position inside one text, so they are not merged.
    UrlStats& Add(const UrlStats& other);
    UrlStats& operator+=(const UrlStats& other) { return Add(other); }
    // Lexemes and phrases counted, each count taken as 32 bits.
    int64_t HitCount() const;
};

}  // namespace ap
