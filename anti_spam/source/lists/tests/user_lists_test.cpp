/*
 * Tests the user-list classes directly: building by Add, taking the finished block, loading it
 * with SetData and matching against it. The lists share a 40-byte header with big-endian fields
 * and an MD5 digest of the data area, and GetData or a successful SetData closes a list to
 * changes. Many tests edit a finished block at known offsets and reseal its digest, so that the
 * check under test has to find the damage. IP and DNSBL lists report such damage at look-up,
 * regular-expression and e-mail lists already at load.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DIdavo/VEXError.h"
#include "DIdavo/digest_utils.h"
#include "VEXDNSBLListImpl.h"
#include "VEXIPListImpl.h"
#include "VEXRegexListImpl.h"
#include "python_blocks.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace {

// Inherits the constructors and makes the protected PieceCount reachable, which shows when the
// pending alternation has been turned into a record.
struct ProbeEMail : VEXEMailListImpl {
    using VEXEMailListImpl::VEXEMailListImpl;
    using VEXListData::PieceCount;
};

// Returns a copy that outlives the list and can be edited. Taking it also closes the list: later
// adds return VEX_ERROR_WRITE.
std::vector<uint8_t> Take(VEXListData& list) {
    const uint8_t* block = nullptr;
    size_t size = 0;
    EXPECT_EQ(list.GetData(&block, &size), VEX_OK);
    return std::vector<uint8_t>(block, block + size);
}

// Rewrites the digest after a test changed the data area on purpose.
void Reseal(std::vector<uint8_t>& block) { md5_buffer(block.data() + 40, block.size() - 40, block.data() + 19); }

// For look-ups that must succeed; tests that expect an error code call MatchText or MatchEntry
// themselves.
bool IPFound(VEXIPListImpl& list, const char* text) {
    bool found = false;
    EXPECT_EQ(list.MatchText(text, &found), VEX_OK) << text;
    return found;
}

// Gives the lists one counting allocator. Lists are locals of the test body, so they are destroyed
// before TearDown counts what is left.
class UserLists : public ::testing::Test {
protected:
    vextest::CountingAllocator allocator_;
    void TearDown() override { EXPECT_EQ(allocator_.live_blocks(), 0u) << allocator_.LeakReport(); }
};

TEST_F(UserLists, FreshBlockIsTheBareHeader) {
    VEXIPListImpl list(allocator_);
    auto block = Take(list);
    ASSERT_EQ(block.size(), 40u);
    auto header = listtest::ReadHeader(block.data(), block.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), 4), "0lsu");
    EXPECT_EQ(header["version"], "3");
    EXPECT_EQ(header["total"], "40");
    // Total and data offset are equal, so the data area is empty and the digest is taken over no
    // bytes.
    EXPECT_EQ(header["offset"], "40");
    EXPECT_EQ(header["pieces"], "1");
    EXPECT_EQ(header["flag17"], "1");
    EXPECT_EQ(header["flag18"], "1");
    EXPECT_EQ(header["digest"], "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(header["zeros"], "1");
    EXPECT_EQ(list.Add("1.2.3.4"), VEX_ERROR_WRITE);

    VEXIPListImpl second(allocator_);
    EXPECT_EQ(second.SetData(block.data(), block.size(), true), VEX_OK);
    EXPECT_FALSE(IPFound(second, "1.2.3.4"));
}

TEST_F(UserLists, SetDataRefusals) {
    VEXIPListImpl source(allocator_);
    ASSERT_EQ(source.Add("10.0.0.0/8"), VEX_OK);
    const auto good = Take(source);
    EXPECT_EQ(listtest::ReadHeader(good.data(), good.size())["digest_ok"], "1");

    // Returns a copy with one byte replaced, so the good block stays intact for the other cases.
    auto changed = [&](size_t at, uint8_t value) {
        auto b = good;
        b[at] = value;
        return b;
    };
    auto larger_total = good;
    // The total occupies bytes 5 to 8. Setting byte 8 alone is enough while the block stays below
    // 255 bytes, since the sum must fit in one byte.
    larger_total[8] = static_cast<uint8_t>(good.size() + 1);  // low byte of the big-endian total

    // size is kept apart from the vector so that a case can offer fewer bytes than the block
    // claims. Fewer than 40 bytes is an argument error, while a complete but wrong header is a
    // data error. The digest starts at byte 40, so changes to the tag, version, flag, offset and
    // total have to be caught by checks of their own.
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        size_t size;
        int expected;
    } cases[] = {
        {"39 bytes", good, 39, VEX_ERROR_INVALID_ARGUMENT},
        {"foreign tag", changed(3, 'w'), good.size(), VEX_ERROR_INVALID_DATA},
        {"changed digest", changed(19, good[19] ^ 1), good.size(), VEX_ERROR_INVALID_DATA},
        {"changed data", changed(45, good[45] ^ 1), good.size(), VEX_ERROR_INVALID_DATA},
        {"version 2", changed(4, 2), good.size(), VEX_ERROR_INVALID_DATA},
        {"flag byte 0", changed(17, 0), good.size(), VEX_ERROR_INVALID_DATA},
        {"data offset 39", changed(12, 39), good.size(), VEX_ERROR_INVALID_DATA},
        {"total above the length", larger_total, good.size(), VEX_ERROR_INVALID_DATA},
        {"total above the length, cut short", good, good.size() - 1, VEX_ERROR_INVALID_DATA},
    };
    for (auto& c : cases) {
        VEXIPListImpl list(allocator_);
        EXPECT_EQ(list.SetData(c.block.data(), c.size, true), c.expected) << c.name;
        // Left empty and writable.
        EXPECT_FALSE(IPFound(list, "10.1.1.1")) << c.name;
        EXPECT_EQ(list.Add("1.1.1.1"), VEX_OK) << c.name;
    }

    VEXIPListImpl null_block(allocator_);
    EXPECT_EQ(null_block.SetData(nullptr, 40, true), VEX_ERROR_INVALID_ARGUMENT);
    VEXIPListImpl holding(allocator_);
    ASSERT_EQ(holding.Add("1.1.1.1"), VEX_OK);
    // Loading never merges: a list that already holds an entry refuses the block with the write
    // error, even though the block itself is good.
    EXPECT_EQ(holding.SetData(good.data(), good.size(), true), VEX_ERROR_WRITE);

    VEXIPListImpl loaded(allocator_);
    ASSERT_EQ(loaded.SetData(good.data(), good.size(), true), VEX_OK);
    EXPECT_TRUE(IPFound(loaded, "10.9.9.9"));
    EXPECT_EQ(loaded.Add("1.1.1.1"), VEX_ERROR_WRITE);
    EXPECT_EQ(loaded.SetData(good.data(), good.size(), true), VEX_ERROR_WRITE);

    // Without the check a changed digest loads.
    auto bad_digest = changed(19, good[19] ^ 1);
    VEXIPListImpl unchecked(allocator_);
    // Passing false skips the digest comparison, and the untouched data area then works as usual.
    EXPECT_EQ(unchecked.SetData(bad_digest.data(), bad_digest.size(), false), VEX_OK);
    EXPECT_TRUE(IPFound(unchecked, "10.9.9.9"));

    // Each kind takes only its own tag.
    VEXDNSBLListImpl dnsbl(allocator_);
    // The digest of this block is right, so the refusal comes from the tag.
    EXPECT_EQ(dnsbl.SetData(good.data(), good.size(), true), VEX_ERROR_INVALID_DATA);
}

// Parsing is strict about the whole text: a trailing space or a slash without a number is refused.
// Prefixes run from 1 to 32, so /0 is an error here although the reputation parser takes it.
TEST_F(UserLists, IPEntriesParse) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"1.2.3.4", VEX_OK},      {"1.2.3.4/32", VEX_OK},
        {"1.2.3.4/1", VEX_OK},    {"1.2.3.4/0", VEX_ERROR_INVALID_ARGUMENT},
        {"1.2.3.4/33", VEX_ERROR_INVALID_ARGUMENT}, {"1.2.3.4/", VEX_ERROR_INVALID_ARGUMENT},
        {"1.2.3.4 ", VEX_ERROR_INVALID_ARGUMENT},   {"1.2.3", VEX_ERROR_INVALID_ARGUMENT},
        {"256.1.1.1", VEX_ERROR_INVALID_ARGUMENT},  {"-1.2.3.4", VEX_ERROR_INVALID_ARGUMENT},
        {"", VEX_ERROR_INVALID_ARGUMENT},
    };
    VEXIPListImpl list(allocator_);
    for (const auto& c : cases) EXPECT_EQ(list.Add(c.text), c.expected) << c.text;
    EXPECT_EQ(list.Add(nullptr), VEX_ERROR_INVALID_ARGUMENT);
    bool found = true;
    EXPECT_EQ(list.MatchText("1.2.3", &found), VEX_ERROR_INVALID_ARGUMENT);
}

TEST_F(UserLists, IPTrieCoversPrefixes) {
    VEXIPListImpl list(allocator_);
    ASSERT_EQ(list.Add("10.1.2.3/8"), VEX_OK);
    EXPECT_TRUE(IPFound(list, "10.200.0.1"));
    EXPECT_FALSE(IPFound(list, "11.0.0.1"));
    // The text's own prefix is ignored on lookup.
    EXPECT_FALSE(IPFound(list, "11.0.0.1/8"));

    VEXIPListImpl once(allocator_), twice(allocator_);
    ASSERT_EQ(once.Add("192.0.2.0/24"), VEX_OK);
    ASSERT_EQ(twice.Add("192.0.2.0/24"), VEX_OK);
    ASSERT_EQ(twice.Add("192.0.2.0/24"), VEX_OK);
    // Equal sizes show that adding the same prefix again leaves no extra node in the block.
    EXPECT_EQ(Take(once).size(), Take(twice).size());

    for (bool wide_first : {true, false}) {
        VEXIPListImpl nested(allocator_);
        ASSERT_EQ(nested.Add(wide_first ? "10.0.0.0/8" : "10.1.0.0/16"), VEX_OK);
        ASSERT_EQ(nested.Add(wide_first ? "10.1.0.0/16" : "10.0.0.0/8"), VEX_OK);
        EXPECT_TRUE(IPFound(nested, "10.1.5.5"));
        EXPECT_TRUE(IPFound(nested, "10.2.0.1"));
        EXPECT_FALSE(IPFound(nested, "11.1.5.5"));
    }

    // MatchEntry takes the address bytes with the highest first, and a length of at most 32 bits.
    const uint8_t key[4] = {10, 7, 7, 7};
    bool found = false;
    EXPECT_EQ(list.MatchEntry(key, 32, &found), VEX_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(list.MatchEntry(key, 33, &found), VEX_ERROR_INVALID_ARGUMENT);
}

// Compares the trie with a plain scan over the same 1000 prefixes, first on the list as built and
// then on a copy loaded from its block.
TEST_F(UserLists, IPTrieAgreesWithBruteForce) {
    struct Prefix {
        uint32_t address, length;
    };
    std::mt19937 random(1022);
    std::vector<Prefix> prefixes;
    VEXIPListImpl list(allocator_);
    for (int i = 0; i < 1000; ++i) {
        // Short prefixes are rare and long ones common, with many nested in one /8.
        uint32_t length = 1 + random() % 32;
        // Three out of four lengths below 8 are raised by 8, so 3 usually becomes 11. A few very
        // short prefixes remain, but not so many that nearly all addresses are covered.
        if (length < 8 && random() % 4 != 0) length += 8;
        uint32_t address = random();
        if (i % 3 == 0) address = (address & 0x00FFFFFF) | 0x0A000000;
        prefixes.push_back({address, length});
        std::string text = std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
                           std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255) + "/" +
                           std::to_string(length);
        ASSERT_EQ(list.Add(text.c_str()), VEX_OK) << text;
    }
    auto covered = [&](uint32_t a) {
        for (const auto& p : prefixes) {
            // The length lies between 1 and 32, so the shift stays between 0 and 31; a length of 0
            // would shift by the full width, which is undefined. For /8 the mask is 0xFF000000.
            uint32_t mask = ~uint32_t{0} << (32 - p.length);
            if ((a & mask) == (p.address & mask)) return true;
        }
        return false;
    };
    std::vector<uint32_t> queries;
    for (int i = 0; i < 100000; ++i) {
        uint32_t a = random();
        // Odd queries start from a stored address and flip some low bits. A shift of 24 leaves at
        // most the last octet changed, while a shift of 0 may change the whole address, so queries
        // fall just inside and just outside the prefixes.
        if (i % 2) a = prefixes[random() % prefixes.size()].address ^ (random() >> (random() % 32));
        queries.push_back(a);
    }
    std::vector<bool> expected;
    // Worked out once by the slow scan, then used for both the built and the loaded list.
    for (uint32_t a : queries) expected.push_back(covered(a));

    auto check = [&](VEXIPListImpl& l, const char* name) {
        size_t mismatches = 0, hits = 0;
        for (size_t i = 0; i < queries.size(); ++i) {
            uint8_t key[4] = {static_cast<uint8_t>(queries[i] >> 24), static_cast<uint8_t>(queries[i] >> 16),
                              static_cast<uint8_t>(queries[i] >> 8), static_cast<uint8_t>(queries[i])};
            bool found = false;
            // Inside a lambda a failed ASSERT leaves only the lambda, not the test. Wrong answers
            // are counted instead of reported one by one, which keeps a broken trie from printing
            // up to 100000 failures.
            ASSERT_EQ(l.MatchEntry(key, 32, &found), VEX_OK);
            mismatches += found != expected[i];
            hits += found;
        }
        EXPECT_EQ(mismatches, 0u) << name;
        // Asks for more than a tenth of the queries to hit, so the comparison covers found
        // addresses and not mainly misses.
        EXPECT_GT(hits, queries.size() / 10) << name;
    };
    check(list, "built");
    auto block = Take(list);
    VEXIPListImpl loaded(allocator_);
    ASSERT_EQ(loaded.SetData(block.data(), block.size(), true), VEX_OK);
    check(loaded, "loaded");
}

TEST_F(UserLists, DamagedTrieIsRefused) {
    VEXIPListImpl source(allocator_);
    ASSERT_EQ(source.Add("10.0.0.0/8"), VEX_OK);
    ASSERT_EQ(source.Add("10.1.0.0/16"), VEX_OK);
    const auto good = Take(source);
    // The data area begins with the root's offset, counted from the start of the block. Unlike the
    // header fields, this word is in the machine's own byte order.
    uint32_t root;
    memcpy(&root, good.data() + 40, 4);
    uint32_t child;
    memcpy(&child, good.data() + root + 6, 4);  // 10.1/16 hangs on the bit-0 side
    ASSERT_NE(child, 0u);

    // Each case breaks one thing a look-up follows: a link, the root offset or a node's bit
    // length. The first one makes a cycle, which a walk without a check would never leave.
    struct Case {
        const char* name;
        uint32_t at, value;
    } cases[] = {
        {"child points back to its parent", child + 6, root},
        {"child beyond the block", root + 6, static_cast<uint32_t>(good.size()) - 18},
        {"root beyond the block", 40, static_cast<uint32_t>(good.size())},
        {"bit length above 32", child, 40},
    };
    for (const auto& c : cases) {
        auto block = good;
        if (std::string(c.name) == "bit length above 32") {
            // Changes a single byte, because writing a four-byte value here would also overwrite
            // what follows the length in the node.
            block[child] = 40;
        } else {
            memcpy(block.data() + c.at, &c.value, 4);
        }
        Reseal(block);
        VEXIPListImpl list(allocator_);
        // The resealed digest lets the block load, since loading does not walk the trie. The
        // damage is found by the look-up, which must report an error and not a plain miss.
        ASSERT_EQ(list.SetData(block.data(), block.size(), true), VEX_OK) << c.name;
        bool found = false;
        EXPECT_EQ(list.MatchText("10.1.2.3", &found), VEX_ERROR_INTERNAL) << c.name;
    }
}

// A wildcard becomes ".*" or ".", or "\S*" or "\S" when it must stop at white space. A backslash
// keeps the next character literal, so in a\*b* the first star stays a star and the second becomes
// ".*". Characters with a meaning in regular expressions are escaped, and e-mail mode also lowers
// the letters and puts "\S*" before a leading "@".
TEST_F(UserLists, WildcardsBecomeRegularExpressions) {
    struct Case {
        const char* pattern;
        bool nonSpace, email;
        const char* expected;
    } cases[] = {
        {"buy*now", false, false, "buy.*now"},
        {"a?b", false, false, "a.b"},
        {"a.b", false, false, "a\\.b"},
        {"plain words", false, false, "plain words"},
        {"a\\*b*", false, false, "a\\*b.*"},
        {"a\\\\b?", false, false, "a\\\\b."},
        {"(x)|y*", false, false, "\\(x\\)\\|y.*"},
        {"*@Example.COM", true, true, "\\S*@example\\.com"},
        {"@*.example.com", true, true, "\\S*@\\S*\\.example\\.com"},
        {"Jo?n@x", true, true, "jo\\Sn@x"},
    };
    for (const auto& c : cases) {
        TEString<char> out(allocator_);
        ASSERT_EQ(GlobToRegex(c.pattern, c.nonSpace, c.email, &out), VEX_OK) << c.pattern;
        EXPECT_STREQ(out.Data(), c.expected) << c.pattern;
    }
}

TEST_F(UserLists, PhrasesMatchWithoutCaseAndSumWeights) {
    VEXPhraseListImpl list(allocator_);
    ASSERT_EQ(list.Add("buy*now", 100), VEX_OK);
    ASSERT_EQ(list.Add("a.b", 100), VEX_OK);
    auto match = [](VEXPhraseListImpl& l, const std::string& text) {
        bool found = false;
        EXPECT_EQ(l.Match(text.data(), text.size(), &found, nullptr), VEX_OK);
        return found;
    };
    EXPECT_TRUE(match(list, "BUY IT NOW"));
    EXPECT_TRUE(match(list, "xx a.b yy"));
    EXPECT_FALSE(match(list, "axb"));
    // Only the first length bytes are searched.
    bool found = true;
    // Six bytes hold "buy it", which ends before the "now" the pattern needs.
    EXPECT_EQ(list.Match("buy it now", 6, &found, nullptr), VEX_OK);
    EXPECT_FALSE(found);

    VEXPhraseListImpl weights(allocator_);
    ASSERT_EQ(weights.Add("first", 60), VEX_OK);
    ASSERT_EQ(weights.Add("second", 50), VEX_OK);
    // The phrase list fixes its own threshold: 60 + 50 = 110 reaches it, 60 alone does not, and
    // above a single phrase of weight 100 is enough.
    EXPECT_TRUE(match(weights, "first and second"));
    EXPECT_FALSE(match(weights, "only the first"));

    // A weight of 0 could never help to reach the threshold and is refused as an argument error.
    EXPECT_EQ(weights.Add("x", 0), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(weights.Add(nullptr, 1), VEX_ERROR_INVALID_ARGUMENT);
    vextest::LogCapture log;
    EXPECT_EQ(weights.Add("", 1), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("PhraseList Add method is ignoring empty phrase"));

    // Loaded from its block, the list matches the same.
    auto block = Take(weights);
    VEXPhraseListImpl loaded(allocator_);
    ASSERT_EQ(loaded.SetData(block.data(), block.size(), true), VEX_OK);
    EXPECT_TRUE(match(loaded, "first and second"));
    EXPECT_FALSE(match(loaded, "only the first"));
}

TEST_F(UserLists, RegularExpressionRecords) {
    VEXRegexListImpl list(allocator_);
    ASSERT_EQ(list.Add("^spam[0-9]+$", 30, 0), VEX_OK);
    // The same pattern again is accepted but changes nothing. If the later weight of 60 had
    // replaced or joined the first, the threshold of 31 below would be reached.
    ASSERT_EQ(list.Add("^spam[0-9]+$", 60, 0), VEX_OK);
    UniqueStringsBuffer collector(allocator_, 4096, 4096, 4096, 10);
    bool found = false;
    ASSERT_EQ(list.Match("spam42", 6, &found, 31, &collector, false), VEX_OK);
    EXPECT_FALSE(found);  // the first weight, 30, stayed
    uint64_t offset = 0;
    void* value = nullptr;
    // The pattern is collected although the threshold was missed, because collecting does not
    // depend on found.
    ASSERT_TRUE(collector.Find("^spam[0-9]+$", &offset, &value));
    // The value slot holds the weight itself in pointer form, so it is compared as a number and
    // must not be dereferenced.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(value), 30u);
    ASSERT_EQ(list.Match("spam42", 6, &found, 30, nullptr, false), VEX_OK);
    EXPECT_TRUE(found);

    vextest::LogCapture log;
    // The text is two characters long, so position 2 is its end, where PCRE still misses the
    // closing bracket.
    EXPECT_EQ(list.Add("a(", 10, 0), VEX_ERROR_INVALID_DATA);
    EXPECT_TRUE(log.Contains("VEXRegexListImpl::Add: regexp \"a(\" compilation failed with error \"missing )\" at pos. 2"))
        << (log.texts().empty() ? "" : log.texts().back());
    EXPECT_EQ(list.Add("", 10, 0), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("RegexList Add method is ignoring empty pattern"));

    // A list whose only pattern failed still hands out a loadable block.
    VEXRegexListImpl failed(allocator_);
    EXPECT_EQ(failed.Add("[", 10, 0), VEX_ERROR_INVALID_DATA);
    auto block = Take(failed);
    VEXRegexListImpl loaded(allocator_);
    ASSERT_EQ(loaded.SetData(block.data(), block.size(), true), VEX_OK);
    ASSERT_EQ(loaded.Match("x", 1, &found, 100, nullptr, false), VEX_OK);
    EXPECT_FALSE(found);
}

// Compiled bytes are run by PCRE as they are, so a load has to prove that they match the pattern
// text beside them. The block holds the end of the records at 40, the size of the compiled bytes
// at 44, those bytes from 48 on, and the pattern text as its last three bytes.
TEST_F(UserLists, ForeignCompiledBytesAreRefusedBeforePcreRunsThem) {
    VEXRegexListImpl source(allocator_);
    ASSERT_EQ(source.Add("abc", 100, 0), VEX_OK);
    const auto good = Take(source);
    uint32_t compiled;
    memcpy(&compiled, good.data() + 44, 4);
    const uint32_t text = static_cast<uint32_t>(good.size()) - 3;  // the pattern is last

    // Each row overwrites a few bytes at one offset. The compiled size read above places the
    // change near the end of the code, and text + 2 turns "abc" into "abd", which leaves the
    // compiled bytes untouched but no longer fitting. An end word of 45 falls inside the size word
    // at 44.
    struct Case {
        const char* name;
        uint32_t at;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"magic", 48, {0, 0, 0, 0}},
        {"PCRE's own size", 52, {1, 0, 0, 0}},
        {"a byte of the compiled code", 48 + compiled - 4, {0x7F}},
        {"the pattern text", text + 2, {'d'}},
        {"record size", 44, {static_cast<uint8_t>(compiled - 1), static_cast<uint8_t>((compiled - 1) >> 8), 0, 0}},
        {"end word beyond the block", 40, {0xFF, 0xFF, 0, 0}},
        {"record past the end word", 40, {45, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto block = good;
        memcpy(block.data() + c.at, c.bytes.data(), c.bytes.size());
        // With a matching digest, the refusal has to come from the comparison of the records.
        Reseal(block);
        // Skipping the digest check must not skip the comparison, so both settings have to refuse
        // the block.
        for (bool check : {true, false}) {
            VEXRegexListImpl list(allocator_);
            EXPECT_EQ(list.SetData(block.data(), block.size(), check), VEX_ERROR_INVALID_DATA) << c.name;
            // Starts as true, so the check below also shows that Match writes its result on a list
            // left empty.
            bool found = true;
            EXPECT_EQ(list.Match("abc", 3, &found, 100, nullptr, false), VEX_OK) << c.name;
            EXPECT_FALSE(found) << c.name;
        }
    }
    // The good block loads, also a second time from the verified digests.
    for (int i = 0; i < 2; ++i) {
        VEXRegexListImpl list(allocator_);
        ASSERT_EQ(list.SetData(good.data(), good.size(), true), VEX_OK);
        bool found = false;
        ASSERT_EQ(list.Match("xxabcxx", 7, &found, 100, nullptr, false), VEX_OK);
        EXPECT_TRUE(found);
    }
}

// A wildcard pattern waits in the pending alternation and becomes a record at the limit or when it
// is first needed, here by Match.
TEST_F(UserLists, EMailWildcardPatterns) {
    ProbeEMail list(allocator_, 1000);
    ASSERT_EQ(list.Add("*@example.com", 100), VEX_OK);
    EXPECT_EQ(list.PieceCount(), 0u);  // still pending
    UniqueStringsBuffer collector(allocator_, 4096, 4096, 4096, 10);
    bool found = false;
    ASSERT_EQ(list.Match("a@example.com", &found, &collector, false), VEX_OK);
    uint64_t offset;
    void* value;
    // The collected pattern is the whole compiled alternation, wrapped in "^(" and ")$", not the
    // text that was added.
    EXPECT_TRUE(collector.Find("^(\\S*@example\\.com)$", &offset, &value));

    ASSERT_EQ(list.Match("A@EXAMPLE.COM", &found, nullptr, false), VEX_OK);
    EXPECT_TRUE(found);
    // The closing "$" rejects this one: the address begins like a match but goes on after ".com".
    ASSERT_EQ(list.Match("a@example.com.evil", &found, nullptr, false), VEX_OK);
    EXPECT_FALSE(found);
    // "\S*" cannot cross the space, and "^" keeps the match from starting after it.
    ASSERT_EQ(list.Match("a b@example.com", &found, nullptr, false), VEX_OK);
    EXPECT_FALSE(found);

    vextest::LogCapture log;
    EXPECT_EQ(list.Add("", 100), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("EMailList Add method is ignoring empty pattern"));
    EXPECT_EQ(list.Add(nullptr, 100), VEX_ERROR_INVALID_ARGUMENT);
}

// Follows the length of the pending text by hand to find the add that must flush. "*@d0.example"
// has 12 characters and grows the text by 2 + 12 + 3 = 17; the nine after it add 16 each and those
// from d10 on 17 each. After 59 adds that makes 994, and the 60th brings it to 1011 and flushes.
TEST_F(UserLists, EMailAlternationFlushesAtItsLimit) {
    ProbeEMail list(allocator_, 1000);
    size_t pending = 0;
    int added = 0;
    for (;;) {
        std::string pattern = "*@d" + std::to_string(added) + ".example";
        size_t grows = (pending == 0 ? 2 : 1) + pattern.size() + 3;  // "^(" or "|", "\S*" for "*", "\." for "."
        uint32_t pieces = list.PieceCount();
        ASSERT_EQ(list.Add(pattern.c_str(), 100), VEX_OK);
        ++added;
        pending += grows;
        if (pending >= 1000) {
            EXPECT_GT(list.PieceCount(), pieces) << "flushed by the add that reached 1000";
            break;
        }
        EXPECT_EQ(list.PieceCount(), pieces) << pending;
    }
    // The same pattern again is taken once.
    uint32_t pieces = list.PieceCount();
    ASSERT_EQ(list.Add("*@d0.example", 100), VEX_OK);
    EXPECT_EQ(list.PieceCount(), pieces);
    bool found = false;
    ASSERT_EQ(list.Match("x@d3.example", &found, nullptr, false), VEX_OK);
    EXPECT_TRUE(found);
}

TEST_F(UserLists, EMailCollectsSubjectsWithThePatternWeight) {
    ProbeEMail list(allocator_, 10);
    // With the opening "^(" the escaped pattern takes 2 + 13 + 3 = 18 characters, so this add
    // flushes at once and the record keeps its weight.
    ASSERT_EQ(list.Add("*@example.com", 7), VEX_OK);  // over the limit of 10: flushed with weight 7
    UniqueStringsBuffer collector(allocator_, 4096, 4096, 4096, 10);
    bool found = false;
    ASSERT_EQ(list.Match("a@example.com", &found, &collector, true), VEX_OK);
    // Collecting the subject sets found by itself, so the low weight of 7 does not stand in the
    // way.
    EXPECT_TRUE(found);
    uint64_t offset;
    void* value = nullptr;
    ASSERT_TRUE(collector.Find("a@example.com", &offset, &value));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(value), 7u);
}

TEST_F(UserLists, EMailExactEntries) {
#ifndef VEX_LISTS_WORDSET
    GTEST_SKIP() << "built without the word set";
#else
    ProbeEMail list(allocator_, 1000);
    // Without a wildcard the text goes into the word set. A leading "@" admits any user at exactly
    // this domain, so the address at sub.example.com is not matched.
    ASSERT_EQ(list.Add("@example.com", 100), VEX_OK);
    ASSERT_EQ(list.Add("Boss@Corp.Test", 100), VEX_OK);
    ASSERT_EQ(list.Add("*@wild.test", 100), VEX_OK);
    UniqueStringsBuffer collector(allocator_, 4096, 4096, 4096, 10);
    auto match = [&](const char* address) {
        bool found = false;
        EXPECT_EQ(list.Match(address, &found, nullptr, false), VEX_OK);
        return found;
    };
    EXPECT_TRUE(match("X@EXAMPLE.COM"));
    EXPECT_FALSE(match("x@sub.example.com"));
    EXPECT_TRUE(match("boss@corp.test"));
    EXPECT_TRUE(match("a@wild.test"));
    bool found = false;
    ASSERT_EQ(list.Match("Y@Example.com", &found, &collector, true), VEX_OK);
    uint64_t offset;
    void* value;
    // For an exact entry the collector receives the entry in lower case, not the address that was
    // looked up.
    EXPECT_TRUE(collector.Find("@example.com", &offset, &value));

    const uint8_t* block = nullptr;
    size_t size = 0;
    // The block belongs to list, which stays alive to the end of the test, so the pointer can be
    // used for both loads without a copy.
    ASSERT_EQ(list.GetData(&block, &size), VEX_OK);
    ProbeEMail loaded(allocator_, 1000);
    ASSERT_EQ(loaded.SetData(block, size, true), VEX_OK);
    for (const char* a : {"X@EXAMPLE.COM", "boss@corp.test", "a@wild.test"}) {
        ASSERT_EQ(loaded.Match(a, &found, nullptr, false), VEX_OK);
        EXPECT_TRUE(found) << a;
    }
    ASSERT_EQ(loaded.Match("x@sub.example.com", &found, nullptr, false), VEX_OK);
    EXPECT_FALSE(found);

    ProbeEMail holding(allocator_, 1000);
    ASSERT_EQ(holding.Add("a@b.test", 100), VEX_OK);
    // The word set made by the exact entry blocks loading with the internal error, where a list
    // without one gives the write error.
    EXPECT_EQ(holding.SetData(block, size, true), VEX_ERROR_INTERNAL);
#endif
}

TEST_F(UserLists, EMailBlockWithoutExactEntries) {
    ProbeEMail list(allocator_, 1000);
    ASSERT_EQ(list.Add("*@example.com", 100), VEX_OK);
    auto block = Take(list);
    ProbeEMail loaded(allocator_, 1000);
    ASSERT_EQ(loaded.SetData(block.data(), block.size(), true), VEX_OK);
    bool found = false;
    ASSERT_EQ(loaded.Match("a@example.com", &found, nullptr, false), VEX_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(loaded.Add("*@other.test", 100), VEX_ERROR_WRITE);

    // The word-set size must account for the rest of the block.
    auto longer = block;
    // One byte is added and the total in the header raised to match, then the digest is redone.
    // What remains wrong is the word-set size, which no longer reaches the end of the block.
    longer.resize(block.size() + 1);
    uint32_t total = static_cast<uint32_t>(longer.size());
    longer[5] = total >> 24, longer[6] = total >> 16, longer[7] = total >> 8, longer[8] = total;
    Reseal(longer);
    ProbeEMail trailing(allocator_, 1000);
    EXPECT_EQ(trailing.SetData(longer.data(), longer.size(), true), VEX_ERROR_INVALID_DATA);
    auto huge = block;
    // Without exact entries the block ends in its four-byte word-set size. Changing one byte of it
    // claims at least 255 bytes that are not there.
    huge[block.size() - 4] = 0xFF;  // w far beyond the block
    Reseal(huge);
    ProbeEMail oversized(allocator_, 1000);
    EXPECT_EQ(oversized.SetData(huge.data(), huge.size(), true), VEX_ERROR_INVALID_DATA);
}

TEST_F(UserLists, DNSBLZones) {
    VEXDNSBLListImpl list(allocator_);
    vextest::LogCapture log;
    EXPECT_EQ(list.Add("", 5), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Contains("DNSBLList Add method is ignoring empty zone"));
    EXPECT_EQ(list.Add("bl.example.test", 0), VEX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(list.Add(nullptr, 5), VEX_ERROR_INVALID_ARGUMENT);

    // This zone begins with the whole text of the next one, so the check for duplicates must
    // compare complete zones. The repeat further down leaves the weight at 5 instead of 9.
    ASSERT_EQ(list.Add("bl.example.test.x", 3), VEX_OK);
    ASSERT_EQ(list.Add("bl.example.test", 5), VEX_OK);
    ASSERT_EQ(list.Add("third.test", 7), VEX_OK);
    ASSERT_EQ(list.Add("bl.example.test", 9), VEX_OK);  // present already

    // Walks the zones in the order they were added. The end is found = false with VEX_OK, which
    // sets it apart from a damaged record.
    auto zones = [](VEXDNSBLListImpl& l) {
        std::vector<std::pair<std::string, uint32_t>> out;
        DNSBLIterator it{};
        bool found = false;
        int rc = l.GetFirst(&it, &found);
        while (rc == VEX_OK && found) {
            out.emplace_back(it.zone, it.weight);
            rc = l.GetNext(&it, &found);
        }
        EXPECT_EQ(rc, VEX_OK);
        EXPECT_FALSE(found);
        return out;
    };
    std::vector<std::pair<std::string, uint32_t>> expected = {
        {"bl.example.test.x", 3}, {"bl.example.test", 5}, {"third.test", 7}};
    EXPECT_EQ(zones(list), expected);

    auto block = Take(list);
    VEXDNSBLListImpl loaded(allocator_);
    ASSERT_EQ(loaded.SetData(block.data(), block.size(), true), VEX_OK);
    EXPECT_EQ(zones(loaded), expected);

    // A zone length that runs past the block, and a zone without its NUL.
    for (size_t at : {44u, 48u + 17u}) {
        auto damaged = block;
        damaged[at] = 0xFF;
        Reseal(damaged);
        VEXDNSBLListImpl l(allocator_);
        ASSERT_EQ(l.SetData(damaged.data(), damaged.size(), true), VEX_OK);
        DNSBLIterator it{};
        bool found = false;
        EXPECT_EQ(l.GetFirst(&it, &found), VEX_ERROR_INVALID_DATA) << at;
    }
}

}  // namespace
