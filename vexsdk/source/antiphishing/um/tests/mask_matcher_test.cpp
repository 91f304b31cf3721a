/*
 * Tests the matcher that feeds input bytes through a compiled mask trie and keeps a bounded set of
 * live states. Helpers build a trie whose ids are the mask positions and run one input from reset
 * to collection. The cases cover which masks accept at the end of the input, how star states
 * persist, and what happens when more states are wanted than the pool can hold.
 */
#include "um/mask_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "um_test_support.h"

namespace {

using um::db::mask::CompactMaskTrie;

// Mask i of the list takes id i.
std::unique_ptr<CompactMaskTrie> Trie(const std::vector<std::string>& masks) {
    // The pools and the pattern trie die on return, so the compiled trie must stand on its own.
    um::db::mask::NodePools pools;
    um::db::mask::PatternTrie trie(pools);
    for (uint32_t i = 0; i < masks.size(); ++i) {
        const auto s = umtest::Parse(masks[i]);
        trie.InsertWithId(s.data(), s.data() + s.size(), i);
    }
    return um::db::mask::CompileTrie(trie.root());
}

std::vector<uint32_t> Walk(um::intl::MaskMatcher& m, const std::string& input) {
    // Dropping the states of the previous input lets one matcher serve many inputs.
    m.Reset();
    m.Feed(input);
    std::vector<uint32_t> ids;
    m.CollectAll(ids);
    return ids;
}

TEST(MaskMatcher, AcceptsWhereTheInputEnds) {
    const auto trie = Trie({"abc", "a*c", "a?c", "ab*"});
    um::intl::MaskMatcher m(trie.get());
    struct Case {
        std::string input;
        std::vector<uint32_t> ids;
    };
    const std::vector<Case> cases = {
        {"ab", {3}},
        {"abc", {0, 3, 1, 2}},
        {"axc", {2, 1}},
        {"abxxc", {3, 1}},
        {"abcd", {3}},
        {"b", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto ids = Walk(m, c.input);
        // The order of the ids follows the order of the live states, so both sides are sorted
        // before they are compared.
        std::sort(ids.begin(), ids.end());
        auto want = c.ids;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ids, want) << c.input;
    }
    const auto literal = Trie({"abc"});
    um::intl::MaskMatcher only(literal.get());
    EXPECT_TRUE(Walk(only, "ab").empty());
    EXPECT_EQ(Walk(only, "abc"), (std::vector<uint32_t>{0}));
}

TEST(MaskMatcher, RootStarStateSurvivesEveryByte) {
    const auto trie = Trie({"*x"});
    um::intl::MaskMatcher m(trie.get());
    // Two states exist before any input, the root and its star child, because a star may match
    // nothing.
    ASSERT_EQ(m.state_count(), 2u);
    EXPECT_TRUE(m.state(1).star);
    for (char c : std::string("qwerty/x?")) {
        m.Feed(static_cast<uint8_t>(c));
        bool star = false;
        for (uint32_t i = 0; i < m.state_count(); ++i) star |= m.state(i).star;
        EXPECT_TRUE(star) << c;
    }
    EXPECT_EQ(Walk(m, "abcx"), (std::vector<uint32_t>{0}));
}

TEST(MaskMatcher, CrowdedWalkKeepsThePoolAndAllocatesNothing) {
    std::vector<std::string> masks;
    for (int i = 1; i <= 40; ++i) masks.push_back("*" + std::string(i, '?'));
    const auto trie = Trie(masks);
    um::intl::MaskMatcher m(trie.get());
    size_t most = 0;
    {
        // Counting starts only after the matcher is built, so just the feeding is measured.
        umtest::CountingAllocations counting;
        for (int i = 0; i < 60; ++i) {
            m.Feed('a');
            most = std::max<size_t>(most, m.state_count());
        }
        EXPECT_EQ(counting.count(), 0u);
    }
    // Unbounded, 60 bytes would need 41 states; the last state of a full step frees its own.
    EXPECT_LE(most, um::intl::MaskMatcher::kPoolSize);
    EXPECT_GE(most, um::intl::MaskMatcher::kPoolSize - 1);
    std::vector<uint32_t> ids;
    ids.reserve(64);
    EXPECT_TRUE(m.CollectAll(ids));
    EXPECT_LE(ids.size(), um::intl::MaskMatcher::kPoolSize);
}

TEST(MaskMatcher, NoTrieMatchesNothing) {
    um::intl::MaskMatcher m;
    m.Feed("abc");
    std::vector<uint32_t> ids;
    EXPECT_FALSE(m.CollectAll(ids));
}

}  // namespace
