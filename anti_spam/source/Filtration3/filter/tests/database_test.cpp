/*
 * Exercises creating, saving, opening and closing a filter database, mostly against real files in
 * a temporary directory. A fixture helper writes a small database with one category, one term and
 * one sample text, and tests reopen it from its path, from memory, or after one section has been
 * overwritten. Outcomes are judged from outside, by return codes, captured log lines, open
 * descriptors and file bytes. The counting allocator must be back at zero blocks when a test ends,
 * so each database has to be closed inside the test that opened it.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FilterDatabase.h"
#include "fstorage.h"
#include "terms/TermsBase.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/filterbase/filter_base_builder.h"
#include "testing/temp_dir.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The count takes in the "." and ".." entries and the descriptor that opendir itself holds, so
// only the difference between two calls means anything. If the directory cannot be opened the
// result is 0.
size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// A missing section, a failed load and an empty section all come back as an empty vector. The
// bytes are copied, so the result outlives the storage.
std::vector<uint8_t> Section(fstorage* fs, uint32_t id) {
    fstorage_section* s = fstorage_find_section(fs, id);
    if (s == nullptr || fstorage_section_load(s) != 0) return {};
    const auto* d = static_cast<const uint8_t*>(fstorage_section_get_data(s));
    return std::vector<uint8_t>(d, d + fstorage_section_get_size(s));
}

size_t ErrorLines(const vextest::LogCapture& log) {
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.level <= VEX_LOG_ERROR ? 1 : 0;
    return n;
}

// Replaces one section of a stored database.
void Patch(const std::filesystem::path& path, uint32_t id, const std::string& bytes) {
    // Without O_CREAT the file must already exist. The ASSERT macros return from the enclosing
    // function, which is why this helper has to return void.
    fstorage* fs = fstorage_create(vex_default_allocator());
    ASSERT_EQ(fstorage_connect(fs, path.c_str(), O_RDWR, 0644, FSTORAGE_MODE_WRITE, nullptr), 0);
    ASSERT_EQ(fstorage_section_set_data(fstorage_get_section(fs, id), bytes.data(), bytes.size()), 0);
    ASSERT_EQ(fstorage_close(fs), 0);
    fstorage_destroy(fs);
}

class DatabaseTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so a block still held at the end of the
    // test body is reported as a leak.
    void TearDown() override { EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport(); }

    // One category with one term and one stored sample text; saved in the given mode.
    std::filesystem::path Build(int mode, const char* name = "db.fs") {
        const auto path = dir / name;
        FilterDatabaseConfig config;
        filterdb_config_default(&config);
        FilterDatabase* db = filterdb_create_file(allocator, &owner, &config, path.c_str());
        EXPECT_NE(db, nullptr);
        // EXPECT_NE records the failure but carries on, and ASSERT cannot be used in a function
        // that returns a value, so a null database needs its own way out.
        if (db == nullptr) return path;
        CategoryInfo info{};
        info.name = "spam";
        info.rellimit = 40;
        info.difflimit = 95;
        EXPECT_NE(cf_catalogue_add_root(db->catalogue, &info), nullptr);
        const TermAttributes attributes{1, 0x0F30, 1033, 0, 10};
        EXPECT_EQ(zel_terms_base_add(db->terms, &attributes, "cheap pills"), 0);
        db->flags |= FILTERDB_SAMPLE_TEXTS;
        // The length 19 leaves out the terminating zero: 11 bytes for the subject line, 1 for the
        // newline and 7 for "buy now".
        EXPECT_EQ(samples_db_add(db->samples, 1, "Subject: hi\nbuy now", 19), 0);
        EXPECT_EQ(filterdb_save(db, mode), 0);
        EXPECT_EQ(filterdb_close(db), 0);
        return path;
    }

    // Members are destroyed in reverse order, so the allocator outlasts the rest. The owner is
    // built from codepages and must stay declared after it.
    vextest::CountingAllocator allocator;
    vextest::CodepageContext codepages;
    FilterDbOwner owner = codepages.Owner();
    vextest::TempDir dir;
};

TEST_F(DatabaseTest, SaveWritesTheConfigurationOnceIntoTheCallersStorage) {
    fstorage* fs = fstorage_create(allocator);
    const auto path = dir / "own.fs";
    ASSERT_EQ(fstorage_connect(fs, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, FSTORAGE_MODE_WRITE, nullptr), 0);
    FilterDatabaseConfig config;
    filterdb_config_default(&config);
    FilterDatabase* db = filterdb_create(allocator, &owner, &config, fs);
    ASSERT_NE(db, nullptr);
    // No flag is set, so kFilterDbOwnsStorage is clear here, unlike after filterdb_open_shared.
    // That matches the storage staying open after filterdb_close below.
    EXPECT_EQ(db->flags, 0u);
    ASSERT_EQ(filterdb_save(db, 1), 0);
    const std::vector<uint8_t> expected = {0x02, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0,
                                           0,    0x27, 0x10, 0, 0, 0x80, 0, 0, 0, 0, 0};
    EXPECT_EQ(Section(fs, kSectionFilterConfig), expected);
    EXPECT_EQ(filterdb_is_database(fs), 1);
    {
        vextest::LogCapture log;
        // The first save already created the sections in this storage, so a second one fails on
        // creating a section instead of overwriting it.
        EXPECT_EQ(filterdb_save(db, 1), -1);
        EXPECT_TRUE(log.Contains("fstorage_section_create failed"));
    }
    EXPECT_EQ(filterdb_close(db), 0);
    EXPECT_NE(fstorage_get_mode(fs), 0);  // the caller's storage stays open
    fstorage_destroy(fs);
    EXPECT_EQ(filterdb_create(allocator, &owner, &config, nullptr), nullptr);
    EXPECT_EQ(filterdb_is_database(nullptr), 0);
}

// Mode 0 gives a file that the checked read-only opening refuses, while the shared opening takes
// both modes. Mode 1 satisfies both openings.
TEST_F(DatabaseTest, WorkModesDecideTheOpenings) {
    const auto compact = Build(0, "compact.fs");
    const auto full = Build(1, "full.fs");
    {
        vextest::LogCapture log;
        EXPECT_EQ(filterdb_open_ro_check(allocator, &owner, compact.c_str()), nullptr);
        EXPECT_TRUE(log.Contains("invalid base mode"));
    }
    for (const auto& path : {compact, full}) {
        vextest::LogCapture log;
        FilterDatabase* db = filterdb_open_shared(allocator, &owner, path.c_str());
        ASSERT_NE(db, nullptr) << path;
        EXPECT_NE(db->flags & kFilterDbOwnsStorage, 0u);
        EXPECT_NE(db->flags & FILTERDB_SAMPLE_TEXTS, 0u);
        const char* text = nullptr;
        ASSERT_EQ(samples_db_lookup(db->samples, 1, &text), 0);
        EXPECT_STREQ(text, "Subject: hi\nbuy now");
        // An id that is not stored gives 2, not a negative error, and the check at the end of the
        // loop shows that it logs no error either.
        EXPECT_EQ(samples_db_lookup(db->samples, 7, &text), 2);
        // The shared processor lemmatises, and a stored word keeps its id.
        uint32_t stored = 0;
        ASSERT_GE(db->lingproc->processor->LookupWordIds(3, &stored, 1, "pills", 5), 0);
        LingResultHolder* h = lp_process_parts(db->lingproc, db->max_text_length, "", 0, "pills", 5);
        ASSERT_NE(h, nullptr) << path;
        ASSERT_EQ(h->result->WordCount(), 1u);
        // The result goes back through the database's own processor, so it has to be freed before
        // filterdb_close.
        lp_free_result(db->lingproc, h);
        // Closing a database opened for reading writes nothing and reports nothing.
        EXPECT_EQ(filterdb_close(db), 0);
        EXPECT_EQ(ErrorLines(log), 0u);
    }
    vextest::LogCapture log;
    FilterDatabase* checked = filterdb_open_ro_check(allocator, &owner, full.c_str());
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(filterdb_close(checked), 0);
    EXPECT_EQ(ErrorLines(log), 0u);
}

TEST_F(DatabaseTest, FailedOpeningsReleaseEverything) {
    const auto good = Build(1);
    const std::string image = ReadFile(good);
    const auto damaged = dir / "damaged.fs";
    std::filesystem::copy_file(good, damaged);
    Patch(damaged, kSectionCatalogueRecords, "\x00\x01\x00");
    const auto junk = dir / "junk.fs";
    std::ofstream(junk) << "not a storage at all";
    // Taken after the test files are written and before the first failing call, so any later
    // difference comes from the openings themselves.
    const size_t descriptors = OpenDescriptors();
    // Three kinds of bad input, a damaged section, a file that is no storage and a path that does
    // not exist, each go through three openings. TearDown then confirms that these nine failures
    // left no memory behind.
    for (const auto& path : {damaged, junk, dir / "missing.fs"}) {
        vextest::LogCapture log;
        EXPECT_EQ(filterdb_open_ro_check(allocator, &owner, path.c_str()), nullptr) << path;
        EXPECT_EQ(filterdb_open_shared(allocator, &owner, path.c_str()), nullptr) << path;
        EXPECT_EQ(filterdb_open_update(allocator, &owner, path.c_str()), nullptr) << path;
    }
    const std::string bad = ReadFile(damaged);
    EXPECT_EQ(filterdb_open_memory(allocator, &owner, bad.data(), bad.size()), nullptr);
    EXPECT_EQ(OpenDescriptors(), descriptors);

    // The update opening never succeeds, and leaves the file as it was.
    EXPECT_EQ(filterdb_open_update(allocator, &owner, good.c_str()), nullptr);
    EXPECT_EQ(ReadFile(good), image);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(DatabaseTest, MemoryOpeningNeedsWholeSampleEntries) {
    const auto path = Build(1);
    std::string image = ReadFile(path);
    FilterDatabase* db = filterdb_open_memory(allocator, &owner, image.data(), image.size());
    ASSERT_NE(db, nullptr);
    // Closed before image is assigned again, so no open database is left when the buffer is
    // replaced.
    EXPECT_EQ(filterdb_close(db), 0);

    // One entry whose length runs past the section.
    Patch(path, kSectionSampleTexts, std::string("\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00\xff\x00\x00\x00" "ab", 16));
    // The patched section holds 16 bytes. Its length field says 255 but only the two bytes "ab"
    // follow, and the explicit count keeps the zero bytes that a plain C string would lose.
    image = ReadFile(path);
    EXPECT_EQ(filterdb_open_memory(allocator, &owner, image.data(), image.size()), nullptr);
    // The shared file opening tolerates a samples section it cannot read.
    db = filterdb_open_shared(allocator, &owner, path.c_str());
    ASSERT_NE(db, nullptr);
    // After a shared opening db->samples can be null although the database itself is usable, so
    // callers must check it before a lookup.
    EXPECT_EQ(db->samples, nullptr);
    EXPECT_EQ(filterdb_close(db), 0);
}

}  // namespace
