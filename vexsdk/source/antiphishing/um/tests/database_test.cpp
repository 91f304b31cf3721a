/*
 * Checks how a base is loaded: the header tests, the codes Load returns, the lines it logs, and
 * what the database holds after a failure. Load reads the header, logs the statistics, then takes
 * in the sections its flags ask for; Build ends loading and makes lookups possible. The results
 * seen here are 0 for success, 1 for a refused magic or version, 2 for bad data and 3 for a failed
 * read. A missing mask store has code 4, thrown by Load and returned by Build.
 */
#include <gtest/gtest.h>

#include "um/error.h"
#include "um_test_support.h"

namespace {

using umtest::Database;
using umtest::Load;
using vextest::urlmasks::MemoryStream;
using vextest::urlmasks::WriteBase;
using vextest::urlmasks::WriteBases;

// Links: one per word, word hash, black URL and black hash.
const std::string kFull = R"("categories": [[[0,1]], [[0,2]]], "words": ["kw"], "word_hashes": 1,
    "black_urls": ["a.b"], "black_hashes": ["x.y/"], "black_hash_links": [1], "white_urls": ["w.w"],
    "white_hashes": [5])";
const std::string kStatistics =
    "DB Load: Statistics: categories = 2, words = 1, word hashes = 1, black urls = 1, black url hashes = 1, "
    "white urls = 1, white url hashes = 1";

TEST(UrlMasksDatabase, HeaderChecks) {
    struct Case {
        std::string layout;
        int result;
        const char* warning;  // nullptr: none
    };
    // The small cases hold one white hash: every section at 92, the hashes at 92..100, the links at 100.
    const std::string hash = R"("white_hashes": [1])";
    // Version 131071 is the last one accepted. Each link takes two bytes, so 4 links need 8 bytes
    // and 9 is refused; 5 links in 10 bytes agree with each other but not with the 4 items that
    // carry links. Sums must be made in 64 bits: 92 + 2 * 2147483648 + 8 is 4294967396, which
    // would wrap to 100, the true file size, in 32 bits. In the same way offset 4294967292 plus 8
    // would wrap to 4.
    const std::vector<Case> cases = {
        {kFull, 0, nullptr},
        {kFull + R"(, "magic": 1111638595)", 1, nullptr},
        {kFull + R"(, "version": 131072)", 1, nullptr},
        {kFull + R"(, "version": 131071)", 0, nullptr},
        {R"("truncate": 91)", 2, nullptr},
        {kFull + R"(, "header": {"links.size": 9}, "append": 1)", 2, "DB Load: Wrong category size value: 9, 4!"},
        {kFull + R"(, "header": {"links.count": 5, "links.size": 10}, "append": 2)", 2,
         "DB Load: Category count check is failed: 4, 5!"},
        {hash + R"(, "header": {"white_url_hashes.offset": 93})", 2,
         "DB Load: Invalid header: 92:0:0 92:0:0 92:0:0 92:0:0 92:0:0 92:0:0 93:8:1 100:0:0 100!"},
        {hash + R"(, "header": {"white_url_hashes.size": 9})", 2, "DB Load: Invalid header: 101 > 100!"},
        {hash + R"(, "header": {"categories.size": 2147483648, "words.size": 2147483648})", 2,
         "DB Load: Invalid header: 4294967396 > 100!"},
        {hash + R"(, "header": {"white_url_hashes.offset": 4294967292})", 2,
         "DB Load: Invalid header: 92:0:0 92:0:0 92:0:0 92:0:0 92:0:0 92:0:0 4294967292:8:1 100:0:0 100!"},
        {"", 0, nullptr},
    };
    std::string list = "[";
    for (const auto& c : cases) list += (list.size() > 1 ? ", {" : "{") + c.layout + "}";
    const auto files = WriteBases(list + "]");
    for (size_t i = 0; i < cases.size(); ++i) {
        umtest::Recorded trace;
        auto db = Database();
        EXPECT_EQ(Load(*db, files[i]), cases[i].result) << cases[i].layout;
        EXPECT_EQ(trace.warnings(),
                  cases[i].warning ? std::vector<std::string>{cases[i].warning} : std::vector<std::string>{})
            << cases[i].layout;
        // A refused magic or version and a file shorter than the header (case 4) must stop before
        // the statistics are logged.
        if (cases[i].result == 1 || i == 4) {
            EXPECT_TRUE(trace.lines().empty()) << cases[i].layout;
        }
    }
    // The last layout is empty, so its file is the bare header, which loads.
    EXPECT_EQ(files.back().size(), 92u);
}

TEST(UrlMasksDatabase, StdoutLoggerPrintsTheStatisticsAndTheWarning) {
    const std::string bytes = WriteBase("{" + kFull + R"(, "header": {"links.size": 9}, "append": 1})");
    um::UseStdoutTraceLogger();
    testing::internal::CaptureStdout();
    auto db = Database();
    EXPECT_EQ(Load(*db, bytes), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "INF: " + kStatistics + "\nWRN: DB Load: Wrong category size value: 9, 4!\n");
    // The logger is global, so the silent one is put back for the tests that follow.
    um::SetTraceLogger(std::make_shared<um::NullLogger>());
}

TEST(UrlMasksDatabase, DefaultSinkPrintsNothingAndAFailedFileKeepsWhatItAdded) {
    const auto files = WriteBases(R"([
        {"white_hashes": [7], "black_urls": ["a.b", "c.d"], "no_terminator": ["black_urls"]},
        {"white_hashes": [8], "black_urls": ["e.f"]}])");
    testing::internal::CaptureStdout();
    auto db = Database();
    // The hashes and the first mask are already in when the mask without its terminator fails the
    // load. Nothing is rolled back, so Build sees hash 7 and "a.b", but not "c.d", next to the
    // items of the second file.
    EXPECT_EQ(Load(*db, files[0]), 2);
    EXPECT_EQ(Load(*db, files[1]), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(db->Build(), 0);
    EXPECT_EQ(db->white_url_hashes().hashes(), (std::vector<uint64_t>{7, 8}));
    const auto* black = dynamic_cast<const um::db::mask::LegacyURLMasks*>(db->black_masks());
    ASSERT_EQ(black->mask_count(), 2u);
    EXPECT_EQ(black->mask_text(1), "e.f");
}

TEST(UrlMasksDatabase, FlagsZeroReadsOnlyTheHeader) {
    umtest::Recorded trace;
    um::db::URLMasksDatabase db;  // no masks: not noticed
    EXPECT_EQ(db.Load(vextest::urlmasks::Stream(WriteBase("{" + kFull + "}")), 0), 0);
    // The counts come from the header alone, and comparing all lines also shows that no warning
    // was logged.
    EXPECT_EQ(trace.lines(), (std::vector<umtest::Line>{{um::kTraceInfo, kStatistics}}));
}

TEST(UrlMasksDatabase, MissingMasksRaiseAfterTheHashesWereTakenIn) {
    um::db::URLMasksDatabase db;
    try {
        db.Load(vextest::urlmasks::Stream(WriteBase("{" + kFull + "}")), um::db::kLoadUrls);
        FAIL();
    } catch (const um::db::Error& e) {
        EXPECT_EQ(e.code(), 4);
        EXPECT_STREQ(e.what(), "no url masks attached");
    }
    // Hashes are taken in before the masks are needed, so they remain after the throw.
    EXPECT_EQ(db.black_url_hashes().hashes().size(), 1u);
    EXPECT_EQ(db.white_url_hashes().hashes(), std::vector<uint64_t>{5});
    EXPECT_EQ(db.Build(), 4);
}

TEST(UrlMasksDatabase, LinksOfTheHashesResolveAfterBuild) {
    auto db = Database();
    ASSERT_EQ(Load(*db, WriteBase("{" + kFull + "}"), um::db::kLoadUrls | um::db::kLoadKeywords), 0);
    ASSERT_EQ(db->Build(), 0);
    const auto& black = db->black_url_hashes();
    ASSERT_EQ(black.hashes().size(), 1u);
    // The hash links to the second record, which is why the set holds (0,2) and not (0,1).
    const auto set = db->CategorySet(black.Find(black.hashes()[0]).value());
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0], (um::intl::CategoryEntry{0, 2}));
    EXPECT_EQ(db->keywords().records().size(), 1u);
    // After Build the database is closed: a further Load or Build throws instead of returning a
    // code.
    EXPECT_THROW(Load(*db, WriteBase("{}")), um::Error);
    EXPECT_THROW(db->Build(), um::Error);
}

TEST(UrlMasksDatabase, ReadFailuresAndShortReads) {
    const std::string bytes = WriteBase("{" + kFull + "}");
    struct Case {
        uint64_t fail_from;
        size_t keep;
        int result;
    };
    // The first stream fails at once, the second only after the 92 header bytes. The third does
    // not fail but ends one byte short of a header, which counts as bad data and not as a read
    // error.
    const Case cases[] = {{0, bytes.size(), 3}, {92, bytes.size(), 3}, {UINT64_MAX, 91, 2}};
    for (const auto& c : cases) {
        auto db = Database();
        EXPECT_EQ(db->Load(std::make_shared<MemoryStream>(bytes.substr(0, c.keep), c.fail_from), um::db::kLoadUrls),
                  c.result);
    }
}

}  // namespace
