/*
 * Checks the multi-pattern automaton in both its forms, the growing tree and the flat byte image
 * made from it. The helpers insert patterns with values counted from 1, build the failure links,
 * flatten, then search or look up in the image. The links must exist before flattening, because
 * the image stores them as offsets. Expected results come from hand-traced words, an exact byte
 * layout and a brute-force matcher.
 */
#include "internal/url/aho_corasick.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/url/url_exception.h"

namespace {

using ap::url::AhoCorasick;
using ap::url::FlatImage;
using Output = std::pair<int32_t, size_t>;  // (value, position)

FlatImage Build(const std::vector<std::string>& patterns) {
    AhoCorasick automaton;
    for (size_t i = 0; i < patterns.size(); ++i) automaton.Insert(patterns[i], static_cast<int32_t>(i + 1));
    automaton.BuildFailureLinks();
    return automaton.Flatten();
}

std::vector<Output> Search(const FlatImage& image, const std::string& text) {
    std::vector<Output> out;
    ap::url::flat::Search(image.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                          [&](int32_t value, size_t i) { out.emplace_back(value, i); });
    return out;
}

int32_t Lookup(const FlatImage& image, const std::string& text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    return ap::url::flat::Lookup(image.data(), p, p + text.size());
}

TEST(AhoCorasick, ReportsOutputsThroughFailureLinksLongestFirst) {
    // he=1 she=2 his=3 hers=4
    const FlatImage image = Build({"he", "she", "his", "hers"});
    // Both "she" and "he" end at position 3. The search stands on the node of "she", whose failure
    // link leads to "he", so the longer one is reported first.
    EXPECT_EQ(Search(image, "ushers"), (std::vector<Output>{{2, 3}, {1, 3}, {4, 5}}));

    // The node of "abc" has no output of its own but leads to "bc" through its failure link.
    const FlatImage marked = Build({"bc", "abcd"});
    EXPECT_EQ(Search(marked, "abcx"), (std::vector<Output>{{1, 2}}));
    EXPECT_EQ(Lookup(marked, "abc"), 0) << "-1 reads as no value";
    EXPECT_EQ(ap::url::flat::Value(marked.data(), 20 + 16 + 16), -1) << "root, a, ab, then abc";

    // The tree form reports the same, as (position, value - 1).
    AhoCorasick tree;
    for (const char* p : {"he", "she", "his", "hers"}) tree.Insert(p, static_cast<int32_t>(std::string(p).size()));
    tree.BuildFailureLinks();
    std::vector<int32_t> out;
    tree.Search("ushers", out);
    // The values here are pattern lengths, so position minus the second number is where a match
    // starts: for "she", 3 - 2 = 1.
    EXPECT_EQ(out, (std::vector<int32_t>{3, 2, 3, 1, 5, 3}));
}

TEST(AhoCorasick, AgreesWithBruteForceOverRandomSets) {
    std::mt19937 rng(17);
    const std::string alphabet = "abc.";
    const auto random_text = [&](size_t length) {
        std::string s;
        for (size_t i = 0; i < length; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 1000; ++round) {
        std::vector<std::string> patterns;
        std::set<std::string> seen;
        for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n) {
            std::string p = random_text(1 + rng() % 6);
            // A duplicate would keep its first value in the automaton but be reported twice by the
            // brute force, so it is dropped.
            if (seen.insert(p).second) patterns.push_back(p);
        }
        const FlatImage image = Build(patterns);
        const std::string text = random_text(rng() % 40);
        std::vector<Output> expected;
        for (size_t i = 0; i < text.size(); ++i) {
            std::vector<std::pair<size_t, int32_t>> at;  // (length, value) ending at i
            for (size_t k = 0; k < patterns.size(); ++k) {
                const std::string& p = patterns[k];
                if (p.size() <= i + 1 && text.compare(i + 1 - p.size(), p.size(), p) == 0)
                    at.emplace_back(p.size(), static_cast<int32_t>(k + 1));
            }
            // Longest first is the order in which failure links are followed. Distinct patterns
            // ending at one position differ in length, so there are no ties.
            std::sort(at.rbegin(), at.rend());
            for (const auto& a : at) expected.emplace_back(a.second, i);
        }
        ASSERT_EQ(Search(image, text), expected) << "round " << round << " text " << text;
    }
}

TEST(AhoCorasick, FlatImageLayout) {
    const FlatImage image = Build({"a", "b"});
    // A node is its value, the failure offset relative to itself, a count byte, 4 bytes a child
    // (24-bit offset, then key) and 3 bytes of padding. The root takes 8 + 1 + 8 + 3 = 20 and a
    // leaf 12, so "b" starts at 32.
    const std::vector<uint8_t> expected = {
        0, 0, 0, 0, 0, 0, 0, 0, 2, 20, 0, 0, 'a', 32, 0, 0, 'b', 0, 0, 0,  // root
        1, 0, 0, 0, 0xEC, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,                   // a: failure -20
        2, 0, 0, 0, 0xE0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,                   // b: failure -32
    };
    EXPECT_EQ(image, expected);

    const FlatImage empty = Build({});
    EXPECT_EQ(empty.size(), 12u);
    EXPECT_TRUE(Search(empty, "anything").empty());
    EXPECT_EQ(Lookup(empty, ""), 0);
}

TEST(AhoCorasick, ChildStepLinearAndBinary) {
    // The explicit lengths keep the leading zero byte. A signed comparison would misorder keys on
    // both sides of 0x80.
    for (const std::string& children : {std::string("\x00\x7f\xff", 3), std::string("\x00\x41\x7f\xff", 4)}) {
        std::vector<std::string> patterns;
        for (const char c : children) patterns.emplace_back(1, c);
        const FlatImage image = Build(patterns);
        for (size_t i = 0; i < patterns.size(); ++i) EXPECT_EQ(Lookup(image, patterns[i]), static_cast<int32_t>(i + 1));
        EXPECT_EQ(Lookup(image, "\x01"), 0);
        EXPECT_EQ(Lookup(image, "\xfe"), 0);
    }
}

TEST(AhoCorasick, InsertKeepsTheFirstValue) {
    AhoCorasick automaton;
    EXPECT_EQ(automaton.Insert("", 5), -1);
    EXPECT_EQ(automaton.Insert("ab", 5), 0);
    EXPECT_EQ(automaton.Insert("ab", 6), 1);
    // "a" is already the inner node of "ab", so it gains a value without adding a node.
    EXPECT_EQ(automaton.Insert("a", 7), 0);
    automaton.BuildFailureLinks();
    EXPECT_EQ(automaton.FlatSize().nodes, 3u);
    EXPECT_EQ(Lookup(automaton.Flatten(), "ab"), 5);
}

TEST(AhoCorasick, RefusesANodeOfMoreThan255Children) {
    AhoCorasick automaton;
    // The child count is one byte, so 256 does not fit; insertion accepts the children and
    // flattening refuses them.
    for (int c = 0; c < 256; ++c) automaton.Insert(std::string(1, static_cast<char>(c)), c + 1);
    automaton.BuildFailureLinks();
    try {
        automaton.Flatten();
        FAIL();
    } catch (const ap::url::Exception& e) {
        EXPECT_STREQ(e.what(), "URL DB: node with more than 255 children");
    }
}

}  // namespace
