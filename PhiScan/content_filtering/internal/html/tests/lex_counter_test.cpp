/*
 * Checks the whole-word counter and the substring matcher with fixed cases and against slow counts
 * of random texts. Count runs a text through WordFeed and LexCounter, Match runs it through
 * LexSubstringMatcher, and each returns a fresh UrlStats. WordOracle and SubstringOracle work out
 * the same word figures with plain loops, and ExpectSameWords compares them. The oracles repeat
 * the fixture's terms and weights in their own tables, so a change to the fixture's lexicon must
 * be made there too.
 */
#include "internal/html/lex_counter.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/html/lex_substring_matcher.h"
#include "internal/url/url_stream_search.h"
#include "lex_fixture.h"
#include "trace_recorder.h"

namespace {

using htmltest::CounterLexicon;

// Terms whose type has a bit of the mask are skipped; a mask of 0 lets them all count.
ap::UrlStats Count(const std::wstring& text, uint32_t mask = 0x100) {
    ap::UrlStats block;
    lex::LexCounter counter(CounterLexicon(), {&block, mask});
    // WordFeed keeps its place between characters in this flag, so it must live as long as the
    // text.
    bool in_word = false;
    for (const wchar_t ch : text) lex::WordFeed(counter, in_word, ch);
    // A text with no separator at its end leaves its last word open, and it would not be counted.
    if (counter.InWord()) counter.EndWord();
    return block;
}

uint64_t Words(const ap::UrlStats& b) { return b.word_count[0] + b.word_count[1] + b.word_count[2]; }
uint64_t Phrases(const ap::UrlStats& b) { return b.phrase_count[0] + b.phrase_count[1] + b.phrase_count[2]; }

TEST(LexCounter, CountsWholeWordsOnly) {
    // The comma ends the word, so nothing is left to close after the loop.
    const ap::UrlStats bank = Count(L"Bank,");
    EXPECT_EQ(bank.word_weight[1], 40);
    EXPECT_EQ(bank.word_count[1], 1u);
    EXPECT_EQ(bank.orgs, (std::set<int32_t>{7}));
    EXPECT_EQ(bank.orgs_lex, 1);
    EXPECT_EQ(bank.since_lexeme, 0);
    EXPECT_EQ(bank.total, 1);

    struct Case {
        const wchar_t* text;
        uint64_t words;
        int32_t total;
    };
    // The total counts words of any kind, known or not. In the fifth case the ideograph splits
    // bank into ba, itself and nk: three words, none of them a term.
    const std::vector<Case> cases = {
        {L"banking", 0, 1},
        {L"\u00dcbank", 0, 1},  // only A to Z are lowered
        {L"\u00fcbank", 1, 1},
        {L"\u4e2d\u6587", 0, 2},  // each ideograph is a word
        {L"ba\u4e2dnk", 0, 3},
        {L"bank secure bank", 3, 3},
        {L"zero bank zero", 1, 3},
    };
    for (const Case& c : cases) {
        const ap::UrlStats b = Count(c.text);
        EXPECT_EQ(Words(b), c.words) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(b.total, c.total) << testing::PrintToString(std::wstring(c.text));
    }
}

TEST(LexCounter, WeightZeroAndMaskedTermsCountNothing) {
    const ap::UrlStats zero = Count(L"bank zero");
    // bank sets the distance to 0 and zero, being no hit, raises it to 1.
    EXPECT_EQ(zero.since_lexeme, 1) << "a weight-0 term resets nothing";
    EXPECT_EQ(Words(zero), 1u);

    ap::UrlStats before = Count(L"bank");
    EXPECT_EQ(Count(L"bank typed").word_weight[1], 40) << "masked out";
    const ap::UrlStats script = Count(L"bank typed", 0);
    // With no mask typed adds its 50 to the 40 of bank, and both fall in the middle bucket.
    EXPECT_EQ(script.word_weight[1], 90);
    EXPECT_EQ(script.type_flags, 0x100u);
    EXPECT_EQ(script.last_flags, 0x100u);
    EXPECT_EQ(before.type_flags, 0u);
}

TEST(LexCounter, FollowsPhrasesWithinTheirGaps) {
    struct Case {
        const wchar_t* text;
        uint64_t phrases;
        int32_t phrase_words;
    };
    // One word between is too many for a b but within the gap of c d, which two words exceed.
    // Order matters, and separators do not break a phrase. A repeated first word still gives one
    // phrase.
    const std::vector<Case> cases = {
        {L"a b", 1, 1},   {L"a x b", 0, 0}, {L"c x d", 1, 1}, {L"c d", 1, 1},
        {L"c x y d", 0, 0}, {L"a a b", 1, 1}, {L"a, b.", 1, 1}, {L"b a", 0, 0},
    };
    for (const Case& c : cases) {
        const ap::UrlStats b = Count(c.text);
        EXPECT_EQ(Phrases(b), c.phrases) << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(b.phrase_words, c.phrase_words) << testing::PrintToString(std::wstring(c.text));
    }
    const ap::UrlStats cd = Count(L"c d");
    EXPECT_EQ(cd.phrase_weight[2], 70);
    EXPECT_EQ(cd.orgs, (std::set<int32_t>{9}));
    const ap::UrlStats weightless = Count(L"e f");
    // A weight-0 phrase is counted, whereas a weight-0 word is not.
    EXPECT_EQ(weightless.phrase_count[0], 1u) << "a phrase's weight is not tested";
}

TEST(LexCounter, TracesOnlyWhenTheChannelAccepts) {
    // Gets the lexicon built before recording starts, so lines traced by its loading cannot enter
    // the exact list below.
    CounterLexicon();
    {
        aptest::TraceRecorder recorder;
        Count(L"bank a b");
        // The lines come in text order: bank when its word ends, then the phrase once b completes
        // it.
        EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"0lexeme weight = 40 type_flags = 0",
                                                              "0phrase weight = 60 type_flags = 0"}));
    }
}

TEST(WordFeed, SeparatorsEndWords) {
    // These lie at the edges of the separator ranges: / is 0x2f, just below 0, while : and @ are
    // the first and last between the digits and A.
    for (const wchar_t sep : {L'/', L':', L'@', L'[', L'`', L'{', L'~', L'\u00a0', L'\u00bf', L'\u2010', L'\u205e'})
        EXPECT_EQ(Count(std::wstring(L"bank") + sep + L"bank").word_count[1], 2u) << int(sep);
    // U+00C0 is the first character past the range that ends at U+00BF. U+3000 is a blank to the
    // eye but lies in no separator range, so the two banks stay one word.
    for (const wchar_t joiner : {L'0', L'A', L'\u00c0', L'\u3000'})
        EXPECT_EQ(Count(std::wstring(L"bank") + joiner + L"bank").total, 1) << int(joiner);
}

// The alphabet of the random texts: the fixture's letters, separators and ideographs.
const std::wstring kAlphabet = L"bankBANKsecurtyped\u00fc\u00dc ,/:~\u00a0\u2010\u4e2d\u6587";

std::wstring RandomText(std::mt19937& rng, size_t max_length) {
    // Both bounds are inclusive: empty texts occur, and the last index is the size less one.
    std::uniform_int_distribution<size_t> length(0, max_length), pick(0, kAlphabet.size() - 1);
    std::wstring text;
    for (size_t n = length(rng); n > 0; --n) text += kAlphabet[pick(rng)];
    return text;
}

// Words split at separators and ideographs, A to Z lowered, matched whole against the terms.
ap::UrlStats WordOracle(const std::wstring& text) {
    // typed is missing because the default mask of Count hides it, and zero because it has no
    // weight; both still raise the total.
    const std::map<std::wstring, int> terms = {{L"bank", 40}, {L"secure", 20}, {L"\u00fcbank", 30}};
    ap::UrlStats b;
    std::wstring word;
    auto end = [&] {
        // Separators in a row end no word between them.
        if (word.empty()) return;
        ++b.total;
        const auto it = terms.find(word);
        if (it != terms.end()) {
            b.word_weight[ap::WeightBucket(it->second)] += it->second;
            ++b.word_count[ap::WeightBucket(it->second)];
        }
        word.clear();
    };
    for (wchar_t ch : text) {
        const bool sep = ch < 0x30 || (ch >= 0x3a && ch <= 0x40) || (ch >= 0x5b && ch <= 0x60) ||
                         (ch >= 0x7b && ch <= 0x7e) || (ch >= 0xa0 && ch <= 0xbf) || (ch >= 0x2010 && ch <= 0x205e);
        if (sep) {
            end();
        } else if (ch >= 0x3400 && ch <= 0x9faf) {
            // The word before an ideograph has to be closed first, or the assignment below would
            // lose it.
            end();
            word = ch;
            end();
        } else {
            // Adding 32 lowers A to Z only, so a capital U with umlaut stays and does not match
            // the lower-case term.
            word += (ch >= L'A' && ch <= L'Z') ? static_cast<wchar_t>(ch + 32) : ch;
        }
    }
    end();
    return b;
}

// The ASSERT macros need a void function and leave only this one, so the caller's loop goes on
// with the next text after a mismatch.
void ExpectSameWords(const ap::UrlStats& got, const ap::UrlStats& want, const std::wstring& text) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(got.word_count[i], want.word_count[i]) << testing::PrintToString(text);
        ASSERT_EQ(got.word_weight[i], want.word_weight[i]) << testing::PrintToString(text);
    }
    ASSERT_EQ(got.total, want.total) << testing::PrintToString(text);
}

TEST(LexCounter, AgreesWithAWholeWordOracle) {
    // A fixed seed, so that a failing text comes up again on the next run.
    std::mt19937 rng(18);
    for (int i = 0; i < 10000; ++i) {
        const std::wstring text = RandomText(rng, 40);
        ExpectSameWords(Count(text), WordOracle(text), text);
    }
}

ap::UrlStats Match(const std::wstring& text) {
    ap::UrlStats block;
    // One block is passed for both results, so all counts end up together. No closing call is
    // needed, since a term counts as soon as its last character arrives.
    lex::LexSubstringMatcher matcher(CounterLexicon(), block, block);
    for (const wchar_t ch : text) matcher.Feed(ch);
    return block;
}

TEST(LexSubstringMatcher, FindsTermsInsideWords) {
    const ap::UrlStats inside = Match(L"xxbankxx");
    EXPECT_EQ(inside.word_count[1], 1u);
    EXPECT_EQ(inside.total, 1);
    EXPECT_EQ(inside.orgs, (std::set<int32_t>{7}));
    EXPECT_EQ(Words(Match(L"xxsecxx")), 0u);
    EXPECT_EQ(Words(Match(L"BANK")), 0u) << "no lowering";
    EXPECT_EQ(Words(Match(L"typed")), 1u) << "no mask";
    EXPECT_EQ(Words(Match(L"zero")), 0u);

    const ap::UrlStats phrase = Match(L"bankxxsecure");
    // Letters between the two terms do not break the phrase here, but the terms must come in
    // order.
    EXPECT_EQ(phrase.phrase_count[1], 1u);
    EXPECT_EQ(phrase.phrase_words, 2);
    EXPECT_EQ(Phrases(Match(L"securebank")), 0u);
}

// Every term of four characters or more and a weight, at every position.
ap::UrlStats SubstringOracle(const std::wstring& text) {
    // typed is listed because the matcher has no mask, and zero is left out because it has no
    // weight.
    const std::map<std::wstring, int> terms = {
        {L"bank", 40}, {L"secure", 20}, {L"typed", 50}, {L"\u00fcbank", 30}};
    ap::UrlStats b;
    for (size_t i = 0; i < text.size(); ++i)
        for (const auto& [term, weight] : terms)
            if (text.compare(i, term.size(), term) == 0) {
                ++b.total;
                b.word_weight[ap::WeightBucket(weight)] += weight;
                ++b.word_count[ap::WeightBucket(weight)];
            }
    return b;
}

TEST(LexSubstringMatcher, AgreesWithABruteForceCount) {
    std::mt19937 rng(1218);
    for (int i = 0; i < 10000; ++i) {
        const std::wstring url = RandomText(rng, 60);
        ExpectSameWords(Match(url), SubstringOracle(url), url);
    }
}

}  // namespace
