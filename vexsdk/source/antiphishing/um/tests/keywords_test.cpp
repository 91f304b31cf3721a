/*
 * Tests how the keyword section of a base is loaded and how its Aho-Corasick automaton is laid
 * out. Most cases write a base from a JSON layout, load it with the keyword flag and call Build.
 * They then look at the keyword records or walk the raw automaton bytes with a small reader that
 * finds a node by its path. Records hold the text without its stars, boundary flags and a ring
 * link, while automaton nodes refer to records by number.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "um_test_support.h"

namespace {

using um::intl::KeywordRecord;
using umtest::Database;
using umtest::Load;
using vextest::urlmasks::WriteBase;

constexpr uint32_t kWithKeywords = um::db::kLoadUrls | um::db::kLoadKeywords;

// Uses EXPECT and not ASSERT because a fatal assertion can only return from a void function; a
// failed load therefore still goes on to Build and is reported with its layout.
std::unique_ptr<um::db::URLMasksDatabase> Built(const std::string& layout) {
    auto db = Database();
    EXPECT_EQ(Load(*db, WriteBase(layout), kWithKeywords), 0) << layout;
    EXPECT_EQ(db->Build(), 0);
    return db;
}

// A reader of the automaton as the keyword search walks it.
struct Automaton {
    // A node is laid out as value, failure offset and child count, four bytes each, then one
    // four-byte offset per child, then the child characters padded to four bytes. The value is the
    // record number plus one, 0 for no keyword, or -1 when only a shorter keyword ends there.
    const uint8_t* bytes;
    int32_t At(uint32_t record, uint32_t field) const {
        int32_t v;
        std::memcpy(&v, bytes + record + field, 4);
        return v;
    }
    int32_t value(uint32_t r) const { return At(r, 0); }
    // Offsets are relative to the node that holds them and may be negative, as from "she" back to
    // "he"; the unsigned addition wraps round to the right position.
    uint32_t failure(uint32_t r) const { return r + At(r, 4); }
    uint32_t children(uint32_t r) const { return static_cast<uint32_t>(At(r, 8)); }
    // The record of a path from the root; UINT32_MAX when it is missing.
    uint32_t Find(const std::string& path) const {
        uint32_t r = 0;
        for (char ch : path) {
            const uint32_t c = children(r);
            // The characters start after all child offsets, so their position depends on the child
            // count: with two children they begin at 12 + 8 = 20.
            const uint8_t* chars = bytes + r + 12 + 4 * c;
            uint32_t k = 0;
            while (k < c && chars[k] != static_cast<uint8_t>(ch)) ++k;
            if (k == c) return UINT32_MAX;
            r += At(r, 12 + 4 * k);
        }
        return r;
    }
};

// The reader only borrows the database's buffer, so the database has to outlive it.
Automaton Of(const um::db::URLMasksDatabase& db) {
    return {reinterpret_cast<const uint8_t*>(db.keywords().automaton().data())};
}

TEST(KeywordBlock, StarsGiveTheBoundaryFlags) {
    auto db = Built(R"({"words": ["foo", "*bar", "baz*", "*qux*"]})");
    std::vector<uint32_t> flags;
    for (const KeywordRecord& r : db->keywords().records()) flags.push_back(r.flags);
    // A leading star clears 0x101 and a trailing star clears 0x202, so "*bar" keeps 0x202 and
    // "*qux*" keeps nothing.
    EXPECT_EQ(flags, (std::vector<uint32_t>{0x303, 0x202, 0x101, 0}));
    EXPECT_EQ(db->keywords().records()[3].text, "qux");
}

TEST(KeywordBlock, RecordsOfOneTextFormARing) {
    auto db = Built(R"({"categories": [[[0,1]], [[0,2]]], "words": ["*foo*", "foo"], "word_links": [0, 1]})");
    const auto& records = db->keywords().records();
    ASSERT_EQ(records.size(), 2u);
    // The low byte stays 0 for the stars of "*foo*" itself, while the high byte takes in the 3 of
    // "foo", the other record in the ring.
    EXPECT_EQ(records[0].flags, 0x300u);
    EXPECT_EQ(records[0].next, 1u);
    EXPECT_EQ(records[1].flags, 0x303u);
    EXPECT_EQ(records[1].next, 0u);
    const Automaton a = Of(*db);
    EXPECT_EQ(a.value(a.Find("foo")), 1);  // record 0 is the one reported
    const auto* packed = db->keywords().packed_index();
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->Get(0), 0u);
    EXPECT_EQ(packed->Get(1), 1u);
}

TEST(KeywordBlock, ALaterRecordJoinsTheRingAfterTheFirst) {
    auto db = Built(R"({"words": ["foo", "x", "*foo", "foo*"]})");
    const auto& records = db->keywords().records();
    // Records 0, 2 and 3 share the text "foo". Record 2 first makes the ring 0, 2, 0; record 3 is
    // then put right behind record 0, giving 0, 3, 2, 0. Record 1 is alone and points to itself.
    EXPECT_EQ(records[0].next, 3u);
    EXPECT_EQ(records[3].next, 2u);
    EXPECT_EQ(records[2].next, 0u);
    EXPECT_EQ(records[1].next, 1u);
    EXPECT_EQ(records[0].flags, 0x303u);
    EXPECT_EQ(records[2].flags, 0x202u);
}

TEST(KeywordBlock, SectionErrors) {
    struct Case {
        const char* layout;
        const char* warning;
        size_t records_kept;
    };
    const Case cases[] = {
        {R"({"words": ["abc", "d"], "header": {"words.size": 7}})", "DB Load: Invalid KW block size!", 0},
        // A third word link past the written two reads the appended zeros.
        {R"({"words": ["abc", "de"], "header": {"words.count": 3, "links.count": 3, "links.size": 6}, "append": 2})",
         "DB Load: KW record 2 is out of range!", 2},
        {R"({"words": ["*"]})", "DB Load: KW record 0 is empty!", 0},
        {R"({"words": ["a", "**"]})", "DB Load: KW record 1 is empty!", 1},
        {R"({"words": ["abc"], "no_terminator": ["words"]})", "DB Load: KW record 0 is out of range!", 0},
    };
    // Loading stops at the first bad record with code 2 and one warning, and the records read
    // before it stay in the block.
    for (const auto& c : cases) {
        umtest::Recorded trace;
        auto db = Database();
        EXPECT_EQ(Load(*db, WriteBase(c.layout), kWithKeywords), 2) << c.layout;
        EXPECT_EQ(trace.warnings(), std::vector<std::string>{c.warning}) << c.layout;
        EXPECT_EQ(db->keywords().records().size(), c.records_kept) << c.layout;
    }
}

TEST(KeywordBlock, Utf16BecomesUtf8) {
    auto db = Built(R"({"words": ["\ud83d\ude00", "\u00e9t\u00e9", "\ud800x"]})");
    const auto& records = db->keywords().records();
    EXPECT_EQ(records[0].text, "\xF0\x9F\x98\x80");
    EXPECT_EQ(records[1].text, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(records[2].text, "\xED\xA0\x80x");  // an unpaired surrogate as three bytes
}

TEST(KeywordBlock, WithoutBitOneTheWordsAreIgnored) {
    auto db = Database();
    // The same lone star makes a load with keywords fail; here it returns 0 because the section is
    // not examined.
    ASSERT_EQ(Load(*db, WriteBase(R"({"words": ["*"]})")), 0);
    ASSERT_EQ(db->Build(), 0);
    EXPECT_TRUE(db->keywords().records().empty());
    EXPECT_TRUE(db->keywords().automaton().empty());
}

TEST(AhoCorasick, FailureLinksLeadToTheLongestSuffix) {
    auto db = Built(R"({"words": ["he", "she", "his", "hers"]})");
    const Automaton a = Of(*db);
    // A failure link goes to the longest proper suffix that is itself a node: for "his" the suffix
    // "is" has no node, so the link falls to "s".
    const std::map<std::string, std::string> failures = {
        {"sh", "h"}, {"she", "he"}, {"his", "s"}, {"hers", "s"}, {"h", ""}, {"s", ""}, {"he", ""}};
    for (const auto& [node, target] : failures) {
        ASSERT_NE(a.Find(node), UINT32_MAX) << node;
        EXPECT_EQ(a.failure(a.Find(node)), a.Find(target)) << node;
    }
    // The root's failure offset is 0, which makes the root its own failure target and ends each
    // chain there.
    EXPECT_EQ(a.At(0, 4), 0);
    EXPECT_EQ(a.value(a.Find("she")), 2);
    EXPECT_EQ(a.value(a.Find("hers")), 4);
    EXPECT_EQ(a.value(a.Find("her")), 0);
    // Depth first, children ascending: the root's children h then s follow it.
    EXPECT_EQ(a.Find("h"), 12u + 8 + 4);
}

TEST(AhoCorasick, NodesWithAKeywordOnTheirFailureChainGetMinusOne) {
    auto db = Built(R"({"words": ["he", "shex"]})");
    const Automaton a = Of(*db);
    // "she" is no keyword here, but its failure node "he" is, so -1 tells the search to follow the
    // chain; "sh" leads only to "h" and stays 0.
    EXPECT_EQ(a.value(a.Find("she")), -1);
    EXPECT_EQ(a.failure(a.Find("she")), a.Find("he"));
    EXPECT_EQ(a.value(a.Find("sh")), 0);
    EXPECT_EQ(a.value(a.Find("shex")), 2);
}

TEST(AhoCorasick, RecordSizeFollowsTheChildCount) {
    auto db = Built(R"({"words": ["a", "b", "c", "d", "e"]})");
    // Root with 5 children: 12 + 20 + 8; then five leaves of 12 bytes.
    EXPECT_EQ(db->keywords().automaton().size() * 4, 40u + 5 * 12);
    const Automaton a = Of(*db);
    EXPECT_EQ(a.children(0), 5u);
    EXPECT_EQ(a.Find("a"), 40u);
    EXPECT_EQ(a.Find("e"), 40u + 4 * 12);
}

TEST(BasicAllocator, NodeBlocksDoubleUpTo12000) {
    utils::BasicAllocator allocator;
    // These 70 nodes fill the first three blocks exactly, so no fourth block is opened yet.
    for (int i = 0; i < 10 + 20 + 40; ++i) ASSERT_EQ(allocator.AllocateNode()->value, 0);
    EXPECT_EQ(allocator.nodes().BlockSizes(), (std::vector<size_t>{10, 20, 40}));
}

}  // namespace
