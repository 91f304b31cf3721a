/*
 * Checks how category records become shared, sorted sets and how URL hashes find them. Each test
 * writes a small base from a JSON layout, loads it and, where lookups matter, calls Build first,
 * since set indices and the sorted hash lists are read after it. A lookup goes in two steps: Find
 * turns a hash into a set index, and CategorySet turns the index into entries. The error tests
 * stop at Load and compare its result and the recorded warnings.
 */
#include <gtest/gtest.h>

#include "um_test_support.h"

namespace {

using um::intl::CategoryEntry;
using umtest::Database;
using umtest::Load;
using vextest::urlmasks::WriteBase;
using vextest::urlmasks::WriteBases;

using Entries = std::vector<CategoryEntry>;

// A missing hash fails the expectation but does not stop the test: the index falls back to -1,
// which names no set and gives an empty result.
Entries SetOf(const um::db::URLMasksDatabase& db, std::optional<int32_t> index) {
    EXPECT_TRUE(index.has_value());
    const auto set = db.CategorySet(index.value_or(-1));
    return Entries(set.begin(), set.end());
}

TEST(CategorySets, EqualSortedRecordsShareOneSetAcrossFiles) {
    // Hashes 1..4 link to the records in order; set order puts [(0,1)] before its extension.
    const auto files = WriteBases(R"([
        {"categories": [[[1,2],[0,9]], [[0,9],[0,9]], [[0,1],[0,2]]],
         "black_hashes": [1, 2, 3], "black_hash_links": [0, 1, 2]},
        {"categories": [[[0,9],[1,2]], [[0,1]]], "black_hashes": [4, 5], "black_hash_links": [0, 1]}])");
    auto db = Database();
    ASSERT_EQ(Load(*db, files[0]), 0);
    ASSERT_EQ(Load(*db, files[1]), 0);
    ASSERT_EQ(db->Build(), 0);
    // Five records leave four sets, because [[1,2],[0,9]] sorts to [[0,9],[1,2]], the first record
    // of the second file. In set order they are 0: (0,1); 1: (0,1),(0,2); 2: (0,9),(0,9); 3:
    // (0,9),(1,2). An entry repeated within a record is kept.
    EXPECT_EQ(db->category_ranges().size(), 4u);
    const auto& hashes = db->black_url_hashes();
    EXPECT_EQ(SetOf(*db, hashes.Find(1)), (Entries{{0, 9}, {1, 2}}));
    EXPECT_EQ(hashes.Find(1), hashes.Find(4));
    EXPECT_EQ(SetOf(*db, hashes.Find(2)), (Entries{{0, 9}, {0, 9}}));
    EXPECT_EQ(SetOf(*db, hashes.Find(3)), (Entries{{0, 1}, {0, 2}}));
    EXPECT_EQ(hashes.Find(5), 0);
    EXPECT_EQ(hashes.Find(3), 1);
    EXPECT_TRUE(db->CategorySet(-1).empty());
    // Indices run from 0 to 3, so 4 is the first one past the end.
    EXPECT_TRUE(db->CategorySet(4).empty());
}

TEST(CategorySets, RecordWalkErrors) {
    struct Case {
        const char* layout;
        const char* warning;  // nullptr: loads
    };
    // A record is a count byte and two bytes per entry, so 010005 is one entry in 3 bytes. With a
    // count of 2 the walk stands at 3 of 3 bytes and has no second record to read. A fourth byte
    // of 00 is read as a record without entries. A leading 02 needs 1 + 2 * 2 = 5 bytes where
    // there are 4.
    const Case cases[] = {
        {R"({"raw": {"categories": "010005"}, "header": {"categories.count": 1}})", nullptr},
        {R"({"raw": {"categories": "010005"}, "header": {"categories.count": 2}})",
         "DB Load: The category 0 is out of range: 3, 3!"},
        {R"({"raw": {"categories": "01000500"}, "header": {"categories.count": 2}})", "DB Load: The category 1 is empty!"},
        {R"({"raw": {"categories": "02000500"}, "header": {"categories.count": 1}})",
         "DB Load: The category 0 is out of range: 5, 4!"},
    };
    for (const auto& c : cases) {
        umtest::Recorded trace;
        auto db = Database();
        EXPECT_EQ(Load(*db, WriteBase(c.layout)), c.warning ? 2 : 0) << c.layout;
        EXPECT_EQ(trace.warnings(), c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
            << c.layout;
    }
}

TEST(CategoryLinks, BrokenLinksAreCountedOverTheWholeSection) {
    // Links: 1 word, 1 black URL, 1 black hash; the first record (5 bytes) starts at 0, the second at 5.
    const std::string base = R"("categories": [[[0,1],[0,2]], [[0,3]]], "words": ["kw"], "black_urls": ["a.b"],
                                "black_hashes": [7])";
    struct Case {
        const char* damage;
        uint32_t flags;
        const char* warning;
    };
    // A link must hold the start of a record, here 0 or 5: 1 lies inside the first record and 8 is
    // the end of the section. The number in the warning counts from the first link of the section,
    // so the black URL is link 1 even when the word link before it is skipped.
    const Case cases[] = {
        {R"("link_values": {"1": 1})", 1, "DB Load: the category link 1 is broken"},
        {R"("link_values": {"2": 8})", 3, "DB Load: the category link 2 is broken"},
        {R"("link_values": {"2": 5})", 1, nullptr},
        // The word link is skipped without bit 1 and checked with it.
        {R"("link_values": {"0": 3})", 1, nullptr},
        {R"("link_values": {"0": 3})", 3, "DB Load: the category link 0 is broken"},
    };
    for (const auto& c : cases) {
        umtest::Recorded trace;
        auto db = Database();
        const std::string layout = "{" + base + ", " + c.damage + "}";
        EXPECT_EQ(Load(*db, WriteBase(layout), c.flags), c.warning ? 2 : 0) << layout;
        EXPECT_EQ(trace.warnings(), c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
            << layout;
    }
}

TEST(UrlHashSets, PackedIndicesFollowTheirHashesThroughTheSort) {
    auto db = Database();
    ASSERT_EQ(Load(*db, WriteBase(R"({"categories": [[[0,1]], [[0,2]], [[0,3]]],
        "black_hashes": [300, 100, 200], "black_hash_links": [2, 0, 1], "white_hashes": [50]})")), 0);
    ASSERT_EQ(db->Build(), 0);
    const auto& black = db->black_url_hashes();
    // Three sets need indices 0 to 2, hence two bits each. Sorting the hashes must move their
    // indices along, or 300 would lose its link to the third record.
    EXPECT_EQ(black.packed_index()->width(), 2u);
    EXPECT_EQ(black.hashes(), (std::vector<uint64_t>{100, 200, 300}));
    EXPECT_EQ(SetOf(*db, black.Find(300)), (Entries{{0, 3}}));
    EXPECT_EQ(SetOf(*db, black.Find(100)), (Entries{{0, 1}}));
    EXPECT_EQ(black.Find(150), std::nullopt);
    // A found hash without a set gives -1, an absent one nullopt; callers must keep the two apart.
    EXPECT_EQ(db->white_url_hashes().Find(50), -1);
    EXPECT_EQ(db->white_url_hashes().Find(51), std::nullopt);
}

TEST(UrlHashSets, AllLinksToSetZeroPackToNoWords) {
    auto db = Database();
    ASSERT_EQ(Load(*db, WriteBase(R"({"categories": [[[4,4]]], "black_hashes": [9, 8, 7]})")), 0);
    ASSERT_EQ(db->Build(), 0);
    const auto* packed = db->black_url_hashes().packed_index();
    ASSERT_NE(packed, nullptr);
    // The only index is 0, which takes no bits, so Find has to answer 0 without reading a word.
    EXPECT_EQ(packed->width(), 0u);
    EXPECT_TRUE(packed->words().empty());
    for (uint64_t h : {7, 8, 9}) EXPECT_EQ(db->black_url_hashes().Find(h), 0);
}

TEST(UrlHashSets, KeysOfTwoUnsortedFilesAreFoundByBisection) {
    const auto files = WriteBases(R"([
        {"categories": [[[1,1]]], "black_hashes": ["a.b.c.d/e", 18446744073709551615, 5, "x.y/"]},
        {"categories": [[[2,2]]], "black_hashes": [0, 4, "q.r"], "white_hashes": ["w.w/", 3, 1]}])");
    auto db = Database();
    ASSERT_EQ(Load(*db, files[0]), 0);
    ASSERT_EQ(Load(*db, files[1]), 0);
    ASSERT_EQ(db->Build(), 0);
    const auto& black = db->black_url_hashes().hashes();
    EXPECT_TRUE(std::is_sorted(black.begin(), black.end()));
    EXPECT_EQ(black.size(), 7u);
    // Zero and the largest 64-bit value sit at the two ends of the list; a signed comparison would
    // put the latter first and break the bisection.
    for (uint64_t h : {0x88ae6e6b14952418ull, ~0ull, 5ull, 0ull, 4ull}) {
        EXPECT_TRUE(db->black_url_hashes().Find(h).has_value()) << std::hex << h;
    }
    EXPECT_EQ(SetOf(*db, db->black_url_hashes().Find(0x88ae6e6b14952418ull)), (Entries{{1, 1}}));
    EXPECT_EQ(SetOf(*db, db->black_url_hashes().Find(4)), (Entries{{2, 2}}));
    EXPECT_EQ(db->white_url_hashes().hashes().size(), 3u);
    EXPECT_EQ(db->white_url_hashes().Find(3), -1);
}

TEST(UrlHashSets, SizeNotAMultipleOfEightReadsOnlyWholeHashes) {
    // 20 bytes: two hashes and 4 bytes that are left unread, nothing written past the two.
    auto db = Database();
    // The three hashes take 24 bytes, but the header is changed to say 20, so only the first half
    // of 33 lies inside the section.
    ASSERT_EQ(Load(*db, WriteBase(R"({"white_hashes": [11, 22, 33], "header": {"white_url_hashes.size": 20}})")), 0);
    ASSERT_EQ(db->Build(), 0);
    EXPECT_EQ(db->white_url_hashes().hashes(), (std::vector<uint64_t>{11, 22}));
}

}  // namespace
