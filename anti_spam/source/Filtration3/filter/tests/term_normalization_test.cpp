/*
 * Runs NormalizeTermText over a small hand-made dictionary and compares the return code, text and
 * length. A helper gives each call its own counting allocator and copies the output before freeing
 * it, so the returned buffer must be the only block left by the call.
 */
#include <gtest/gtest.h>

#include <string>

#include "TermNormalization.h"
#include "testing/engine/counting_allocator.h"
#include "testing/lemmatiser/test_lemmatiser.h"

namespace {

struct Normalized {
    int rc;
    std::string text;
    size_t length;
};

Normalized Normalize(vextest::TestLemmatiser* lemmatiser, const char* text, int pairs = 0, uint32_t lcid = 0) {
    vextest::CountingAllocator counting;
    LingEnvironment environment = vextest::TestLemmatiser::Environment(lemmatiser);
    char* normal = nullptr;
    // Starts at a value no case expects, so a length that the function failed to write would be
    // noticed.
    size_t length = 99;
    int rc = NormalizeTermText(counting.get(), &environment, text, &normal, &length, pairs, 0, 1, lcid, 0);
    // "<null>" keeps a null pointer apart from an empty string, and the text is copied here
    // because the buffer is freed next.
    Normalized result{rc, normal != nullptr ? normal : "<null>", length};
    VEXFree(counting.get(), normal);
    EXPECT_EQ(counting.live_blocks(), 0u) << text;
    return result;
}

TEST(NormalizeTermText, LemmasPunctuationAndPairs) {
    vextest::TestLemmatiser lemmatiser;
    const uint32_t cat = lemmatiser.IdOf("cat"), see = lemmatiser.IdOf("see"), saw = lemmatiser.IdOf("saw");
    // The order of these definitions matters. Defining "cats" gives lemma cat the text "cats" and
    // defining "saw" gives see the text "saw", until the later calls for "cat" and "see" put the
    // base forms back.
    lemmatiser.Define("cats", {cat});
    lemmatiser.Define("saw", {see, saw});
    // A lemma's text is the word last defined with it.
    lemmatiser.Define("cat", {cat});
    lemmatiser.Define("see", {see});
    // In "saw cats" the first word has two lemmas: with pairs set both are joined as "see/saw",
    // otherwise only the first is kept. "dogs" is not in the dictionary and passes through
    // unchanged.
    struct Case {
        const char* text;
        int pairs;
        const char* expected;
    } cases[] = {
        {"Cats, dogs", 0, "cat dogs"},
        {"<Cats, dogs>", 0, "cat , dogs"},  // literal: punctuation kept
        {"<>", 0, ""},                        // too short to be literal
        {"saw cats", 1, "see/saw cat"},
        {"saw cats", 0, "see cat"},
    };
    for (const Case& c : cases) {
        Normalized n = Normalize(&lemmatiser, c.text, c.pairs, 1049);
        EXPECT_EQ(n.rc, 0) << c.text;
        EXPECT_EQ(n.text, c.expected) << c.text;
        EXPECT_EQ(n.length, n.text.size()) << c.text;
    }
}

TEST(NormalizeTermText, NoProcessorOrNoTextFails) {
    vextest::TestLemmatiser lemmatiser;
    Normalized no_text = Normalize(&lemmatiser, nullptr);
    EXPECT_EQ(no_text.rc, 1);
    EXPECT_EQ(no_text.text, "");
    EXPECT_EQ(no_text.length, 0u);
    char* normal = nullptr;
    size_t length = 5;
    EXPECT_EQ(NormalizeTermText(vex_default_allocator(), nullptr, "a", &normal, &length, 0, 0, 1, 0, 0), 1);
    EXPECT_STREQ(normal, "");
    EXPECT_EQ(length, 0u);
    // Even on failure the output is an allocated empty string, which the caller has to free.
    VEXFree(vex_default_allocator(), normal);
}

}  // namespace
