/*
 * Loads the organisation base from text held in memory and checks both what it answers and where
 * loading stops. A helper turns Find's out-parameter into an optional, so a test can ask for
 * presence or contents in one call. Bad records do not throw: they end the load, and the ids
 * before them can still be found. An error is expected when the source is null, whether passed
 * directly or because the container has no such entry.
 */
#include "internal/url/org_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ap/cfg_file_system.h"
#include "ap/error.h"
#include "ap/packed_file.h"
#include "memory_file.h"
#include "pack.h"

namespace {

std::string FixtureText() {
    // Binary mode keeps the line feeds as they are stored.
    std::ifstream in(ORGS_DB_FIXTURE, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ap::SimpleOrgDB Base(const std::string& text) { return ap::SimpleOrgDB(std::make_shared<aptest::MemoryFile>(text)); }

std::optional<ap::OrgInfo> Find(const ap::OrgDBI& db, uint64_t id) {
    ap::OrgInfo info;
    if (!db.Find(id, info)) return std::nullopt;
    return info;
}

TEST(SimpleOrgDB, AnswersNamesTypesAndUrls) {
    const ap::SimpleOrgDB db = Base(FixtureText());
    struct Case {
        uint64_t id;
        uint32_t type;
        const char* name;
        const char* url;
    };
    for (const Case& c : {Case{3, 1, "First Bank", "https://Bank.Example/x"},
                          Case{5, 6, "Second  Org", "http://second.example"}, Case{7, 6, "Third", "http://host:8080/x"},
                          Case{9, 9, "Nine", "https://nine.example"}, Case{11, 0, "Last", "http://last.example"}}) {
        const auto info = Find(db, c.id);
        ASSERT_TRUE(info) << c.id;
        EXPECT_EQ(info->id, c.id);
        EXPECT_EQ(info->type, c.type) << c.id;
        EXPECT_EQ(info->name, c.name) << c.id;
        EXPECT_EQ(info->url, c.url) << c.id;
    }
    // The last id is 3 in its low 32 bits, so it would be found if the id were narrowed before the
    // comparison.
    for (const uint64_t absent : {0ull, 4ull, 12ull, 3ull + (1ull << 32)}) {
        ap::OrgInfo info;
        info.name = "kept";
        EXPECT_FALSE(db.Find(absent, info)) << absent;
        EXPECT_EQ(info.name, "kept");
    }
}

TEST(SimpleOrgDB, StopsLoadingAtTheFirstBadRecord) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<uint64_t> present;
        std::vector<uint64_t> absent;
    };
    // Ids must strictly increase, so the repeated 2 ends the load and the well-formed record 3
    // after it is lost as well. 16777215 is the largest 24-bit number, and 16777216 is one more.
    const std::vector<Case> cases = {
        {"empty", "", {}, {0, 1}},
        {"a last line without a line feed", "1 0 A\na.example", {1}, {}},
        {"a blank line at the end", "1 0 A\na.example\n\n", {1}, {}},
        {"blank lines between records are skipped", "1 0 A\na.example\n\n\n2 0 B\nb.example\n", {1, 2}, {}},
        {"a duplicate id", "1 0 A\na\n2 0 B\nb\n2 0 C\nc\n3 0 D\nd\n", {1, 2}, {3}},
        {"a decreasing id", "5 0 A\na\n4 0 B\nb\n", {5}, {4}},
        {"no URL line", "1 0 A\na\n2 0 B", {1}, {2}},
        {"a type that is no number", "1 0 A\na\n2 x B\nb\n", {1}, {2}},
        {"the largest id", "16777215 0 A\na\n", {16777215}, {}},
        {"an id past 24 bits", "1 0 A\na\n16777216 0 B\nb\n17000000 0 C\nc\n", {1}, {16777216, 17000000}},
        {"a negative id", "-1 0 A\na\n", {}, {0}},
    };
    for (const Case& c : cases) {
        const ap::SimpleOrgDB db = Base(c.text);
        for (const uint64_t id : c.present) EXPECT_TRUE(Find(db, id)) << c.what << " " << id;
        for (const uint64_t id : c.absent) EXPECT_FALSE(Find(db, id)) << c.what << " " << id;
    }
}

TEST(SimpleOrgDB, FirstNameStartsThePool) {
    // An entry holds only where its name ends; the name starts at the previous entry's end, the
    // first one at 0. Here the name pool is "ABB": A spans 0 to 1, BB spans 1 to 3, and the empty
    // third name 3 to 3.
    const ap::SimpleOrgDB db = Base("1 0 A\na\n2 0 BB\nbb\n3 0 \nc\n");
    EXPECT_EQ(Find(db, 1)->name, "A");
    EXPECT_EQ(Find(db, 2)->name, "BB");
    EXPECT_EQ(Find(db, 2)->url, "http://bb");
    EXPECT_EQ(Find(db, 3)->name, "");
}

std::string Failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const ap::Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(LoadOrgsDb, ReadsTheContainerEntry) {
    // The list is taken by value because cfg.txt is appended to it.
    auto container = [](std::vector<std::pair<std::string, std::string>> entries) {
        entries.emplace_back("cfg.txt", "");
        return ap::CreateCfgFileSystem(
            ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(aptest::Pack(entries))));
    };
    const auto loaded = ap::LoadOrgsDb(*container({{"orgs_db.txt", FixtureText()}}));
    EXPECT_EQ(Find(*loaded, 9)->url, "https://nine.example");
    EXPECT_EQ(Failure([&] { ap::LoadOrgsDb(*container({})); }), "Failed to load orgs db - null file");
    EXPECT_EQ(Failure([] { ap::SimpleOrgDB(nullptr); }), "Failed to load orgs db - null file");
}

}  // namespace
