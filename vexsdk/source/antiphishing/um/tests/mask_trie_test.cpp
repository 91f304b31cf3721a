/*
 * Follows masks through parsing, splitting into host and path keys, insertion into a pattern trie
 * and compilation to a flat byte image. Symbols are signed integers: literal bytes keep their
 * signed char value, and the two wildcards have values of their own. The pattern trie takes its
 * nodes from pools that must outlive it, whereas the compiled image is self-contained. The layout
 * cases spell out offsets and sizes by hand, so a change of node format has to be carried over to
 * them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "um/compact_mask_trie.h"
#include "um/error.h"
#include "um_test_support.h"

namespace {

using namespace um::db::mask;
using umtest::Parse;
using umtest::Text;

TEST(MaskPatterns, ParsingAndWildcardRuns) {
    struct Case {
        std::string mask;
        Symbols symbols;
    };
    // A run of wildcards is reduced to its ANY symbols followed by at most one STAR, so equal
    // masks get equal keys: "*?*?x" becomes ANY, ANY, STAR, x. A backslash makes the next
    // character literal, and one at the very end stands for itself.
    const Case cases[] = {
        {"**", {STAR}},
        {"***", {STAR}},
        {"*?", {ANY, STAR}},
        {"?*", {ANY, STAR}},
        {"*?*?x", {ANY, ANY, STAR, 'x'}},
        {"a\\*b", {'a', '*', 'b'}},
        {"\\?\\\\", {'?', '\\'}},
        {"ab\\", {'a', 'b', '\\'}},
        {"h\\/p", {'h', '/', 'p'}},
        {"\xff", {-1}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Parse(c.mask), c.symbols) << c.mask;
    // An escaped slash still splits host and path.
    const KeyExpansion keys = ExpandKeys(Parse("h\\/p"));
    EXPECT_EQ(Text(keys.host), "h");
    EXPECT_EQ(keys.paths.size(), 2u);
}

TEST(MaskPatterns, KeyExpansion) {
    struct Case {
        std::string mask;
        std::string host;
        std::optional<std::string> bare;
        std::vector<std::string> paths;  // "*" is any path
    };
    const Case cases[] = {
        {".aa.bb", "aa.bb", {}, {"*"}},
        {".ab", "ab", {}, {"*"}},
        {".a", ".a", {}, {"*"}},
        {"*.aa.bb", "*.aa.bb", "aa.bb", {"*"}},
        {"*.a", "*.a", "a", {"*"}},
        {"*.", "*.", {}, {"*"}},
        {"h/a", "h", {}, {"a/*", "a"}},
        {"h/a/", "h", {}, {"a/*", "a"}},
        {"h/a*/", "h", {}, {"a*/"}},
        {"h/a/*", "h", {}, {"a/*", "a"}},
        {"h/a*/*", "h", {}, {"a*"}},
        {"h//*", "h", {}, {"/*", ""}},
        {"h/", "h", {}, {"*"}},
        {"h//", "h", {}, {"*"}},
        {"h/*", "h", {}, {"*"}},
        {"h/ab", "h", {}, {"ab/*", "ab"}},
        {"h/ab*", "h", {}, {"ab*"}},
        {"/x", "", {}, {"x/*", "x"}},
    };
    for (const auto& c : cases) {
        const KeyExpansion keys = ExpandKeys(Parse(c.mask));
        EXPECT_EQ(Text(keys.host), c.host) << c.mask;
        EXPECT_EQ(keys.bare_host ? std::optional<std::string>(Text(*keys.bare_host)) : std::nullopt, c.bare) << c.mask;
        std::vector<std::string> paths;
        for (const auto& p : keys.paths) paths.push_back(Text(p));
        EXPECT_EQ(paths, c.paths) << c.mask;
    }
}

// The pools are declared before the trie because members are built in that order and the trie
// needs them; on destruction the trie goes first.
struct Trie {
    NodePools pools;
    PatternTrie trie{pools};
    uint32_t Add(const std::string& key, uint32_t id) {
        const Symbols s = Parse(key);
        return trie.InsertWithId(s.data(), s.data() + s.size(), id);
    }
};

TEST(PatternTrie, InsertCountedGivesIdsOnceAndSpecialParts) {
    Trie t;
    uint32_t counter = 0;
    auto counted = [&](const std::string& key) {
        const Symbols s = Parse(key);
        return t.trie.InsertCounted(s.data(), s.data() + s.size(), counter);
    };
    EXPECT_EQ(counted("b"), 0u);
    EXPECT_EQ(counted("a"), 1u);
    EXPECT_EQ(counted("b"), 0u);
    // The empty key and the lone star get fixed ids and leave the counter alone, which is why "c*"
    // still receives 2.
    EXPECT_EQ(counted(""), 0xFFFFFFFFu);
    EXPECT_EQ(counted("*"), 0xFFFFFFFEu);
    EXPECT_EQ(counted("c*"), 2u);
    EXPECT_EQ(counter, 3u);
    EXPECT_EQ(t.Add("a", 9), 1u);  // the first id stays
    std::vector<std::pair<std::string, uint32_t>> keys;
    for (const auto& [k, id] : t.trie.Keys()) keys.emplace_back(Text(k), id);
    // Keys come back in insertion order here, and the lone star is not among them since it was
    // never given a counted id.
    EXPECT_EQ(keys, (std::vector<std::pair<std::string, uint32_t>>{{"b", 0}, {"a", 1}, {"c*", 2}}));
}

TEST(PatternTrie, ChildrenComeOutSortedWhateverTheInsertionOrder) {
    Trie t;
    const std::string order = "mdtaxbzc\x80?*";
    for (char c : order) t.Add(std::string(1, c), 0);
    std::string symbols;
    for (const PatternNode* n : Children(t.trie.root())) symbols += Text({n->symbol});
    // Byte 0x80 is a negative symbol and sorts before the letters, while STAR and ANY sort after
    // all literals. The string is split because the hex escape would otherwise swallow the letters
    // "abcd".
    EXPECT_EQ(symbols, "\x80" "abcdmtxz*?");
}

TEST(NodePools, BlocksDoubleUpToTheLargest) {
    um::intl::BlockPool<PatternNode> pool;
    std::vector<size_t> want;
    size_t total = 0;
    // Sizes double from 10 to 10240, and the next doubling to 20480 is capped at 12000. The extra
    // node added to the total forces a second block of 12000.
    for (size_t n = 10; n <= 10240; n *= 2) {
        want.push_back(n);
        total += n;
    }
    want.push_back(12000);
    want.push_back(12000);
    total += 12000 + 1;
    for (size_t i = 0; i < total; ++i) {
        PatternNode* node = pool.Allocate();
        ASSERT_EQ(node->symbol, 0);
    }
    EXPECT_EQ(pool.BlockSizes(), want);
}

std::vector<uint8_t> Image(const CompactMaskTrie& trie) { return {trie.bytes(), trie.bytes() + trie.size()}; }

// In a branching node, byte 0 holds flags and byte 1 the number of literal children. The
// characters follow, padded to four bytes, then one offset per literal child and last the star
// child's. A terminal node without children has its id at byte 4. For node a at 12, the offsets 20
// and 28 lead to 32 and 40.
TEST(CompactMaskTrie, SmallImageMatchesTheLayoutByHand) {
    Trie t;
    t.Add("ab", 1);
    t.Add("a*", 2);
    t.Add("c", 3);
    auto trie = CompileTrie(t.trie.root());
    ASSERT_NE(trie, nullptr);
    // Level order: root, then a and c, then ab and a*; slots count from the start of their node.
    const std::vector<uint8_t> image = Image(*trie);
    // Worked out from the layout: root 12 bytes, a 12 bytes, c 8 bytes, ab 8 bytes, a* 8 bytes.
    const std::vector<uint8_t> exact = {
        0x00, 0x02, 'a', 'c', 12, 0, 0, 0, 24, 0, 0, 0,   // root @0: a @12, c @24
        0x01, 0x01, 'b', 0x00, 20, 0, 0, 0, 28, 0, 0, 0,  // a @12: ab @32, a* @40
        0x04, 0x00, 0x00, 0x00, 3, 0, 0, 0,               // c @24
        0x04, 0x00, 0x00, 0x00, 1, 0, 0, 0,               // ab @32
        0x04, 0x00, 0x00, 0x00, 2, 0, 0, 0,               // a* @40
    };
    EXPECT_EQ(image, exact);
    EXPECT_EQ(trie->node_count, 5u);
}

TEST(CompactMaskTrie, ChainsFoldLiteralRuns) {
    Trie t;
    std::string key;
    for (int i = 0; i < 300; ++i) key += static_cast<char>('a' + i % 26);
    // The 300 characters split as 1 in the root, 254 in a chain, 1 in a plain node and 44 in a
    // second chain. The chain length is a single byte, and 2 + 254 fills 256 bytes exactly.
    t.Add(key, 7);
    auto trie = CompileTrie(t.trie.root());
    ASSERT_NE(trie, nullptr);
    const uint8_t* b = trie->bytes();
    // Root: one child, the first character, pointing at the next block.
    ASSERT_EQ(b[1], 1);
    EXPECT_EQ(b[2], key[0]);
    int32_t offset;
    std::memcpy(&offset, b + 4, 4);
    EXPECT_EQ(offset, 8);
    // Block two: chain of characters 2..255, then a node whose only child is character 256.
    const uint8_t* chain = b + 8;
    EXPECT_EQ(chain[0], kChainNode);
    EXPECT_EQ(chain[1], 254);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chain + 2), 254), key.substr(1, 254));
    const uint8_t* node = chain + 256;
    EXPECT_EQ(node[0], 0);
    EXPECT_EQ(node[1], 1);
    EXPECT_EQ(node[2], static_cast<uint8_t>(key[255]));
    std::memcpy(&offset, node + 4, 4);
    // Block three: chain of characters 257..300, then the terminal node.
    const uint8_t* third = node + offset;
    EXPECT_EQ(third[0], kChainNode);
    EXPECT_EQ(third[1], 44);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(third + 2), 44), key.substr(256));
    // The second chain takes 2 + 44 = 46 bytes, padded to 48 so that the terminal node is aligned.
    const uint8_t* last = third + 48;
    EXPECT_EQ(last[0], kNodeTerminal);
    EXPECT_EQ(last[1], 0);
    EXPECT_EQ(last[4], 7);
    EXPECT_EQ(last + 8, b + trie->size());
    // A chain and the node behind it count as one, so the total is the root plus two blocks.
    EXPECT_EQ(trie->node_count, 3u);
}

TEST(CompactMaskTrie, AtMost255CharacterChildren) {
    auto build = [](int children) {
        NodePools pools;
        PatternTrie trie(pools);
        for (int c = 0; c < children; ++c) {
            // Parsed masks carry signed bytes, so 128 to 255 must become -128 to -1 here as well.
            const int32_t symbol = static_cast<int8_t>(c);
            trie.InsertWithId(&symbol, &symbol + 1, 0);
        }
        return CompileTrie(trie.root());
    };
    // The child count is stored in one byte, so 255 is the most a node can hold.
    EXPECT_NE(build(255), nullptr);
    try {
        build(256);
        FAIL();
    } catch (const um::OutOfRangeError& e) {
        EXPECT_STREQ(e.what(), "out of range");
    }
    NodePools pools;
    PatternTrie empty(pools);
    // A trie without keys compiles to null, so callers must be ready for a missing trie.
    EXPECT_EQ(CompileTrie(empty.root()), nullptr);
}

}  // namespace
