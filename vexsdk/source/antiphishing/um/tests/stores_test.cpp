/*
 * Runs the same mask lists through the two mask stores of the database, the legacy one with a
 * single trie and the joint one with separate host and path parts. Bases are written from JSON,
 * loaded and then built. Pattern tries and build state can be read only between Load and Build,
 * since Build replaces them with the compiled form; rules, host bits and compiled tries are
 * checked afterwards. Mask indexes tie each key or rule to its category link, so skipped, repeated
 * and failed masks must not shift them.
 */
#include <gtest/gtest.h>

#include "um_test_support.h"

namespace {

using namespace um::db::mask;
using umtest::Database;
using umtest::Load;
using umtest::Text;
using vextest::urlmasks::WriteBase;
using vextest::urlmasks::WriteBases;

using Keys = std::vector<std::pair<std::string, uint32_t>>;

Keys KeysOf(const PatternTrie& trie) {
    Keys keys;
    for (const auto& [k, id] : trie.Keys()) keys.emplace_back(Text(k), id);
    // Sorting frees the expected lists from the order in which the trie hands out its keys.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Gives each mask a base of its own, so its index is 0 in each. Masks are pasted in unescaped and
// must not contain quotes or backslashes.
std::string JsonList(const std::vector<std::string>& masks) {
    std::string out = "[";
    for (const auto& m : masks) out += (out.size() > 1 ? ", " : "") + std::string("{\"black_urls\": [\"") + m + "\"]}";
    return out + "]";
}

TEST(LegacyURLMasks, KeysAndHostMaskBits) {
    struct Case {
        std::string mask;
        bool host_mask;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"aa.bb", false, {"aa.bb", "aa.bb/*"}},
        {"xx.aa.bb", true, {"xx.aa.bb"}},
        {".aa.bb", true, {"aa.bb"}},
        {"*.aa.bb", true, {"*.aa.bb", "aa.bb"}},
        {"a*b*c*.d.e", false, {"a*b*c*.d.e", "a*b*c*.d.e/*"}},
        {"a?.bb.cc", false, {"a?.bb.cc", "a?.bb.cc/*"}},
        {"aa.*", false, {"aa.*"}},
        {"aa.bb.cc/x", false, {"aa.bb.cc/x", "aa.bb.cc/x/*"}},
        {"h//*", false, {"h/", "h//*"}},
        {"*", false, {"*"}},
        {"/x", false, {"/x", "/x/*"}},
        {"/", false, {}},
    };
    std::vector<std::string> masks;
    for (const auto& c : cases) masks.push_back(c.mask);
    const auto files = WriteBases(JsonList(masks));
    for (size_t i = 0; i < cases.size(); ++i) {
        auto db = Database<LegacyURLMasks>();
        ASSERT_EQ(Load(*db, files[i]), 0) << cases[i].mask;
        const auto* store = dynamic_cast<const LegacyURLMasks*>(db->black_masks());
        Keys want;
        for (const auto& k : cases[i].keys) want.emplace_back(k, 0);
        // The keys have to be read before Build, which discards the pattern trie.
        EXPECT_EQ(KeysOf(*store->pattern_trie()), want) << cases[i].mask;
        ASSERT_EQ(db->Build(), 0);
        EXPECT_EQ(store->host_mask(0), cases[i].host_mask) << cases[i].mask;
        EXPECT_EQ(store->mask_trie() != nullptr, !cases[i].keys.empty()) << cases[i].mask;
        EXPECT_EQ(store->pattern_trie(), nullptr);
    }
}

TEST(LegacyURLMasks, FirstMaskKeepsAKeyAndEmptyMasksTakeAnIndex) {
    auto db = Database<LegacyURLMasks>();
    ASSERT_EQ(Load(*db, WriteBase(R"({"categories": [[[0,1]], [[0,2]]],
        "black_urls": ["", "a.b", "a.b/*", "x.a.b"], "black_url_links": [1, 0, 1, 1]})")), 0);
    const auto* store = dynamic_cast<const LegacyURLMasks*>(db->black_masks());
    EXPECT_EQ(KeysOf(*store->pattern_trie()), (Keys{{"a.b", 1}, {"a.b/*", 1}, {"x.a.b", 3}}));
    ASSERT_EQ(db->Build(), 0);
    EXPECT_EQ(store->mask_count(), 4u);
    EXPECT_EQ(store->mask_text(0), "");
    EXPECT_EQ(store->mask_text(2), "a.b/*");
    EXPECT_FALSE(store->host_mask(0));
    EXPECT_TRUE(store->host_mask(3));
    EXPECT_EQ(store->mask_category_set(0), 1u);
    EXPECT_EQ(store->mask_category_set(1), 0u);
    EXPECT_EQ(store->mask_category_set(4), std::nullopt);
}

std::vector<Rule> RulesOf(const JointURLMasks& store, uint32_t h) {
    const auto rules = store.rules(h);
    return {rules.begin(), rules.end()};
}

TEST(JointURLMasks, RulesJoinHostAndPathParts) {
    const auto files = WriteBases(R"([
        {"black_urls": ["aa.bb"]},
        {"black_urls": ["*.aa.bb/x"]},
        {"black_urls": ["*", "*/*", "/x"]},
        {"black_urls": ["h//*"]},
        {"black_urls": ["a.b", "a.b/x", "*/y", "a.b"]}])");
    struct Case {
        std::vector<std::vector<Rule>> ranges;  // by host part id, then the any-host rules
    };
    const Case cases[] = {
        {{{{-1, 0}}, {}}},
        {{{{0, 0}, {1, 0}}, {{0, 0}, {1, 0}}, {}}},
        {{{}}},
        {{{{0, 0}}, {}}},
        {{{{0, 1}, {1, 1}, {-1, 0}}, {{2, 2}, {3, 2}}}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto db = Database<JointURLMasks>();
        ASSERT_EQ(Load(*db, files[i]), 0) << i;
        ASSERT_EQ(db->Build(), 0);
        const auto* store = dynamic_cast<const JointURLMasks*>(db->black_masks());
        const auto& want = cases[i].ranges;
        EXPECT_EQ(store->range_starts().size(), want.size()) << i;
        // The extra range is the one for rules that apply to any host, and it exists even when
        // there are no host parts.
        EXPECT_EQ(store->host_part_count() + 1, want.size()) << i;
        for (uint32_t h = 0; h < want.size(); ++h) EXPECT_EQ(RulesOf(*store, h), want[h]) << i << " host " << h;
        EXPECT_EQ(store->build_state(), nullptr);
    }
}

TEST(JointURLMasks, PartsGetIdsInInsertionOrder) {
    auto db = Database<JointURLMasks>();
    ASSERT_EQ(Load(*db, WriteBase(R"({"black_urls": ["*.aa.bb/x", "h//*"]})")), 0);
    // Build is left out here because it would release this state.
    const auto* state = dynamic_cast<const JointURLMasks*>(db->black_masks())->build_state();
    EXPECT_EQ(KeysOf(state->hosts), (Keys{{"*.aa.bb", 0}, {"aa.bb", 1}, {"h", 2}}));
    EXPECT_EQ(KeysOf(state->paths), (Keys{{"/*", 2}, {"x", 1}, {"x/*", 0}}));
    EXPECT_EQ(state->next_host, 3u);
    EXPECT_EQ(state->next_path, 3u);
}

// The last mask lacks its terminator, so Load returns 2 but masks 0 and 1 stay. The second file's
// "g.h" must then become mask 2 with a link to its own category 3, which requires that the failed
// mask's link was dropped too.
template <typename Store>
void MaskWithoutNulFailsAndKeepsTheMasksBefore() {
    umtest::Recorded trace;
    auto db = Database<Store>();
    EXPECT_EQ(Load(*db, WriteBase(R"({"categories": [[[0,1]], [[0,2]]], "black_urls": ["a.b", "c.d", "e.f"],
        "black_url_links": [1, 1, 1], "no_terminator": ["black_urls"]})")), 2);
    EXPECT_EQ(trace.warnings(), std::vector<std::string>{"DB Load: Mask 2 is out of range!"});
    // A second file's masks still get their own links.
    EXPECT_EQ(Load(*db, WriteBase(R"({"categories": [[[0,3]]], "black_urls": ["g.h"], "white_urls": ["w.w"]})")), 0);
    ASSERT_EQ(db->Build(), 0);
    const auto* black = dynamic_cast<const Store*>(db->black_masks());
    const auto* white = dynamic_cast<const Store*>(db->white_masks());
    ASSERT_EQ(black->mask_count(), 3u);
    EXPECT_EQ(black->mask_text(1), "c.d");
    EXPECT_EQ(black->mask_text(2), "g.h");
    EXPECT_EQ(black->mask_category_sets()->count(), 3u);
    EXPECT_EQ(db->CategorySet(*black->mask_category_set(1)).front().second, 2);
    EXPECT_EQ(db->CategorySet(*black->mask_category_set(2)).front().second, 3);
    EXPECT_EQ(white->mask_count(), 1u);
    EXPECT_EQ(white->mask_category_sets(), nullptr);
    // White masks were loaded without links, so the store has no link array and a lookup gives no
    // value instead of set 0.
    EXPECT_EQ(white->mask_category_set(0), std::nullopt);
}

// One body serves both stores, so it may use only members that both of them offer.
TEST(MaskStores, LegacyMaskWithoutNul) { MaskWithoutNulFailsAndKeepsTheMasksBefore<LegacyURLMasks>(); }
TEST(MaskStores, JointMaskWithoutNul) { MaskWithoutNulFailsAndKeepsTheMasksBefore<JointURLMasks>(); }

}  // namespace
