// Both lexicon counters over arbitrary code points (two bytes each, most of them mapped onto the
// lexicon's letters and the separators), checked against a whole-word and a brute-force count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz_bases.h"
#include "internal/html/lex_counter.h"
#include "internal/html/lex_substring_matcher.h"
#include "internal/url/url_stream_search.h"

namespace {

// Letters that repeat here come up more often, which helps whole terms to form; the tail holds
// separators and one ideograph.
const std::wstring kAlphabet = L"bankBANKsecurwtABab ,./:~\u00a0\u2010\u4e2d";

std::wstring Decode(const uint8_t* data, size_t size) {
    std::wstring text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint16_t v = static_cast<uint16_t>(data[i] << 8 | data[i + 1]);
        // Below 0xF000 the value is taken modulo the 28 characters, so bytes 00 1B, which is 27,
        // give the ideograph. From 0xF000 up the low 12 bits are the character itself, so F0 41
        // gives A. An odd last byte is dropped.
        text += v < 0xF000 ? kAlphabet[v % kAlphabet.size()] : static_cast<wchar_t>(v & 0x0FFF);
    }
    return text;
}

bool Separator(wchar_t c) {
    return c < 0x30 || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e) ||
           (c >= 0xa0 && c <= 0xbf) || (c >= 0x2010 && c <= 0x205e);
}

const std::map<std::wstring, int> kTerms = {{L"bank", 40}, {L"secure", 20}, {L"warn", 20}, {L"secret", 70}};

void CheckWords(const std::wstring& text) {
    ap::UrlStats got;
    lex::LexCounter counter(*fuzzbases::Bases().lexicon, {&got, 0x100});
    bool in_word = false;
    for (const wchar_t c : text) lex::WordFeed(counter, in_word, c);
    // A text that stops inside a word leaves it open, and without this call it would be missing
    // from the total.
    if (counter.InWord()) counter.EndWord();

    int64_t total = 0;
    int64_t weight[3] = {};
    std::wstring word;
    auto end = [&] {
        if (word.empty()) return;
        ++total;
        const auto it = kTerms.find(word);
        // The word secret has type 256, the bit in the 0x100 mask above, so it adds to the total
        // but to no weight.
        if (it != kTerms.end() && word != L"secret") weight[ap::WeightBucket(it->second)] += it->second;
        word.clear();
    };
    for (const wchar_t c : text) {
        if (Separator(c)) {
            end();
        } else if (c >= 0x3400 && c <= 0x9faf) {
            // An ideograph closes the word before it and counts alone.
            end();
            word = c;
            end();
        } else {
            word += (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
        }
    }
    end();
    if (got.total != total) std::abort();
    for (int b = 0; b < 3; ++b)
        if (got.word_weight[b] != weight[b]) std::abort();
}

void CheckSubstrings(const std::wstring& text) {
    ap::UrlStats got;
    lex::LexSubstringMatcher matcher(*fuzzbases::Bases().lexicon, got, got);
    for (const wchar_t c : text) matcher.Feed(c);
    int64_t hits = 0;
    // Hits may overlap, and case matters. No mask applies here, so secret is a hit like the
    // others.
    for (size_t i = 0; i < text.size(); ++i)
        for (const auto& term : kTerms)
            if (text.compare(i, term.first.size(), term.first) == 0) ++hits;
    if (got.total != hits) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring text = Decode(data, size);
    CheckWords(text);
    CheckSubstrings(text);
    return 0;
}
