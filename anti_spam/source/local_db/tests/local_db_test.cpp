// The local shingle base over the real normaliser: storing, finding, limits, the file and its
// damaged forms, and searches racing an editor.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DIdavo/VEXError.h"
#include "LocalDb.h"
#include "testing/bases/base_builder.h"
#include "testing/codepage/codepage_context.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

using vex_engine::local_db::kNoMime;
using vex_engine::local_db::LocalDb;

// Builds multipart messages from seeded word lists, passes them to a LocalDb and checks the ids it
// returns and the records it holds. The same seed gives the same text, so a test can store a part
// and ask for it again later. The fixture makes a fresh base for each test, over a counting
// allocator and a clock that moves only when a test moves it. Some tests go around the message
// path, with hand-made shingle sets or a section written byte by byte.
std::string Words(uint32_t seed, int count) {
    static const char* const kWords[] = {"offer", "cheap", "watches", "now", "click", "here", "free",  "money",
                                         "today", "best",  "deal",    "you", "win",   "big",  "prize", "fast"};
    std::mt19937 random(seed);
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += kWords[random() % 16];
        text += std::to_string(random() % 50);
        text += ' ';
    }
    return text;
}

// Every element becomes a separate text/plain part, so Message({a, b}) offers the base two texts
// and Message({a, a}) the same text twice.
std::string Message(const std::vector<std::string>& parts) {
    std::string m = "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (const std::string& part : parts) m += "--b\r\nContent-Type: text/plain\r\n\r\n" + part + "\r\n";
    return m + "--b--\r\n";
}

// Gives the command's standard output, empty if the pipe can't be opened. The exit status is
// dropped, so a failing script shows up only as a mismatch in the caller.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Binary mode keeps the bytes exact for comparison; a file that can't be opened reads as empty.
std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// In microseconds. It is shared by the whole program and not set back between tests, so tests may
// rely on differences but not on its value.
uint64_t g_now = 1000000000000;
bool TestClock(uint64_t* microseconds) {
    *microseconds = g_now;
    return true;
}

class LocalBase : public ::testing::Test {
protected:
    LocalDb& Db() { return *db_; }
    void Remake() {
        // Destroys the old base before the new one is built, so nothing held in memory carries
        // over and a later Open has to get its records from the file.
        db_.reset();
        db_ = std::make_unique<LocalDb>(allocator_.get(), const_cast<dynamic_context_t*>(vextest::SharedCodepageContext()));
        db_->SetClock(TestClock);
    }
    uint64_t Add(const std::string& message) {
        uint64_t id = 0;
        EXPECT_EQ(Db().AddMime(message.data(), message.size(), &id), 0);
        return id;
    }
    uint64_t Check(const std::string& message) {
        uint64_t id = 0;
        EXPECT_EQ(Db().CheckMime(message.data(), message.size(), &id), 0);
        return id;
    }
    void SetUp() override { Remake(); }

    // Declared before db_, so it is destroyed after it: the base must return its memory while the
    // allocator still exists.
    vextest::CountingAllocator allocator_;
    vextest::TempDir dir_;
    std::unique_ptr<LocalDb> db_;
};

TEST_F(LocalBase, FindsAMessageWhoseSetsAreAllStored) {
    const std::string a = Words(1, 60), b = Words(2, 60);
    const uint64_t twice = Add(Message({a, a}));
    ASSERT_NE(twice, kNoMime);
    ASSERT_EQ(Db().RecordCount(), 1u);
    // The two equal parts share one key whose counter is 2, instead of making two keys.
    ASSERT_EQ(Db().Record(0).keys.size(), 1u);
    EXPECT_EQ(Db().Record(0).keys[0].counter, 2u);
    EXPECT_EQ(Check(Message({a, a})), twice);
    EXPECT_EQ(Check(Message({a})), kNoMime);  // its counter sum 2 is not one set

    const uint64_t pair = Add(Message({a, b}));
    EXPECT_EQ(pair, twice + 1);
    // The order of the parts doesn't matter.
    EXPECT_EQ(Check(Message({b, a})), pair);
    EXPECT_EQ(Check(Message({Words(3, 60)})), kNoMime);
    EXPECT_EQ(Db().RemoveMime(pair), 0);
    // Removing an id that was never given out also succeeds.
    EXPECT_EQ(Db().RemoveMime(777), 0);
    EXPECT_EQ(Check(Message({a, b})), kNoMime);
    // Both messages contain a, so removing the pair must take only its own key and leave this one
    // to be found.
    EXPECT_EQ(Check(Message({a, a})), twice);
}

TEST_F(LocalBase, ThresholdAllowsMissesInProportion) {
    Add(Message({Words(4, 120)}));
    ASSERT_EQ(Db().RecordCount(), 1u);
    // A reference into the base, good only while no record is added or removed; the queries below
    // just search.
    const auto& stored = Db().Record(0).shingles;
    ASSERT_GE(stored.size(), 10u);
    LocalDb::Array<LocalDb::ShingleSet> sets{LocalDb::Array<LocalDb::ShingleSet>::allocator_type(allocator_.get())};
    // Searches for one set made of the first kept stored shingles and then others invented values
    // counting up from 0xABC00000, which act as the misses.
    auto query = [&](size_t kept, size_t others) {
        LocalDb::ShingleSet set(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(kept),
                                LocalDb::ShingleSet::allocator_type(allocator_.get()));
        for (size_t i = 0; i < others; ++i) set.push_back(0xABC00000u + static_cast<uint32_t>(i));
        sets.clear();
        sets.push_back(set);
        uint64_t id = 0;
        EXPECT_EQ(Db().FindMime(sets, &id), 0);
        return id;
    };
    const size_t n = stored.size();
    EXPECT_EQ(query(n, 0), 1u);
    EXPECT_EQ(query(n - 1, 1), kNoMime);  // threshold 100: no miss allowed
    Db().SetMatchThreshold(80);
    // With at least 10 stored shingles, one miss still leaves 90 percent or more in common, above
    // the 80 asked for.
    EXPECT_EQ(query(n - 1, 1), 1u);
    // This set holds no foreign value, yet it fails: stored shingles that the query lacks count
    // against it too.
    EXPECT_EQ(query(n / 2, 0), kNoMime);  // ratio 50
    sets.clear();
    uint64_t id = 0;
    // A search without sets is a success that finds nothing.
    EXPECT_EQ(Db().FindMime(sets, &id), 0);
    EXPECT_EQ(id, kNoMime);
}

TEST_F(LocalBase, LimitsClearOrAgeTheBase) {
    Db().SetMaxMimes(3);
    for (uint32_t i = 0; i < 3; ++i) Add(Message({Words(10 + i, 60)}));
    EXPECT_EQ(Db().RecordCount(), 3u);
    vextest::LogCapture log(VEX_LOG_INFO);
    // The limit is already reached, so the three older messages are dropped together and only the
    // new one remains.
    const uint64_t fourth = Add(Message({Words(20, 60)}));
    EXPECT_TRUE(log.Contains("Too many mimes in base. List will be cleared. Mimes in database:3, mimes limit:3"));
    ASSERT_EQ(Db().RecordCount(), 1u);
    EXPECT_EQ(Db().Record(0).keys[0].id, fourth);

    // The new base also drops the limit of 3, so what follows depends on age alone.
    Remake();
    Db().SetMaxAge(60);
    const std::string old_one = Message({Words(30, 60)});
    const uint64_t old_id = Add(old_one);
    // 61 seconds, one more than the maximum age, so the next Add pushes the first message out.
    g_now += 61 * 1000000ull;
    const uint64_t young = Add(Message({Words(31, 60)}));
    EXPECT_TRUE(log.Contains("Removing oldest mime from base. Mime id = " + std::to_string(old_id) + "."));
    ASSERT_EQ(Db().RecordCount(), 1u);
    EXPECT_EQ(Db().Record(0).keys[0].id, young);
    EXPECT_EQ(Check(old_one), kNoMime);
}

TEST_F(LocalBase, EdgeMessages) {
    uint64_t id = 0;
    // Empty and null input both return 1.
    EXPECT_EQ(Db().AddMime("", 0, &id), 1);
    EXPECT_EQ(id, kNoMime);
    EXPECT_EQ(Db().CheckMime(nullptr, 4, &id), 1);
    const std::string image = "Subject: s\r\nContent-Type: application/octet-stream\r\n\r\nAAAA\r\n";
    // A message without a text part is no error, but it gets no id and leaves no record.
    EXPECT_EQ(Db().AddMime(image.data(), image.size(), &id), 0);
    EXPECT_EQ(id, kNoMime);
    EXPECT_EQ(Db().RecordCount(), 0u);
}

TEST_F(LocalBase, FileKeepsRecordsAndLastId) {
    const auto path = dir_.path() / "local.fs";
    ASSERT_EQ(Db().Open(path.c_str()), 0);
    const std::string a = Words(40, 60), b = Words(41, 60);
    const uint64_t first = Add(Message({a, a}));
    const uint64_t second = Add(Message({b}));
    ASSERT_EQ(Db().Close(), 0);

    // A separate Python reader checks the file, so a mistake made alike in the base's writing and
    // loading would still show.
    const std::string listing = RunCommand("python3 " + vextest::FixturePath("read_local_base.py").string() + " " +
                                         path.string());
    EXPECT_EQ(listing.substr(0, listing.find('\n')), "last " + std::to_string(second));
    // Entries are listed as id:counter, so the message with two equal parts shows 2.
    EXPECT_NE(listing.find(std::to_string(first) + ":2 |"), std::string::npos) << listing;
    EXPECT_NE(listing.find(std::to_string(second) + ":1 |"), std::string::npos) << listing;

    Remake();
    ASSERT_EQ(Db().Open(path.c_str()), 0);
    EXPECT_EQ(Db().RecordCount(), 2u);
    EXPECT_EQ(Db().LastId(), second);
    EXPECT_EQ(Check(Message({b})), second);
    // Opening again without a Close must replace the loaded records, not add to them: the count
    // stays 2, not 4.
    ASSERT_EQ(Db().Open(path.c_str()), 0);
    EXPECT_EQ(Db().RecordCount(), 2u);
    // Numbering goes on from the last id read from the file.
    EXPECT_EQ(Add(Message({Words(42, 60)})), second + 1);
}

TEST_F(LocalBase, DamagedFilesAreSetAsideOrRefused) {
    const auto junk = dir_.path() / "junk.fs";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // Open reads it.
    std::ofstream(junk) << "this is no storage at all";
    vextest::LogCapture log(VEX_LOG_ERROR);
    // Open succeeds with an empty base, and the rejected bytes are kept under the other name.
    ASSERT_EQ(Db().Open(junk.c_str()), 0);
    EXPECT_EQ(Read(junk.string() + ".damaged"), "this is no storage at all");
    EXPECT_EQ(Db().RecordCount(), 0u);
    ASSERT_EQ(Db().Close(), 0);

    const auto missing = dir_.path() / "no-such-folder" / "local.fs";
    EXPECT_EQ(Db().Open(missing.c_str()), 7);
    EXPECT_TRUE(log.Contains("Error while opening base. Path:" + missing.string()));
    EXPECT_FALSE(std::filesystem::exists(missing));

    // A good base whose storage fails to connect for another reason is refused, never replaced.
    const auto good = dir_.path() / "good.fs";
    ASSERT_EQ(Db().Open(good.c_str()), 0);
    Add(Message({Words(7, 60)}));
    ASSERT_EQ(Db().Close(), 0);
    const std::string before = Read(good);
    log.Clear();
    // Stands in for fstorage_connect and fails with a read error, whatever the file holds. The
    // real one has to be put back before the next part opens a base.
    Db().SetConnector([](fstorage*, const char*, int, int, int, const uint32_t*) {
        return static_cast<int>(FSTORAGE_ERROR_READ);
    });
    EXPECT_EQ(Db().Open(good.c_str()), 7);
    EXPECT_TRUE(log.Contains("Error while opening base. Path:" + good.string()));
    EXPECT_EQ(Read(good), before);
    EXPECT_FALSE(std::filesystem::exists(good.string() + ".damaged"));
    Db().SetConnector(fstorage_connect);

    // The last record claims more shingles than the section holds: the one before it loads.
    std::string section(8, '\0');
    section[0] = 9;
    auto u32 = [&](uint32_t v) { section.append(reinterpret_cast<const char*>(&v), 4); };
    auto u64 = [&](uint64_t v) { section.append(reinterpret_cast<const char*>(&v), 8); };
    // After the 8 bytes of the last id, here 9, comes the record count. The first record has one
    // key, with id 5, and two shingles, 3 and 9.
    u32(2);
    u32(1), u64(5), u64(77), u64(1), u32(2), u32(3), u32(9);
    // Claims 1000 shingles, which would take 4000 bytes, but only one follows.
    u32(1), u64(6), u64(77), u64(1), u32(1000), u32(4);
    const auto cut = dir_.path() / "cut.fs";
    vextest::BaseBuilder().Section(vex_engine::local_db::kLocalBaseSection, section).Write(cut);
    log.Clear();
    ASSERT_EQ(Db().Open(cut.c_str()), 0);
    EXPECT_TRUE(log.Contains("record 1 does not fit its section"));
    ASSERT_EQ(Db().RecordCount(), 1u);
    EXPECT_EQ(Db().Record(0).keys[0].id, 5u);
    // The stored last id is kept although the highest id loaded is 5.
    EXPECT_EQ(Db().LastId(), 9u);
}

TEST_F(LocalBase, SearchesRaceAnEditor) {
    // On the plain heap: the counting allocator's own lock would serialise the threads.
    LocalDb db(vex_default_allocator(), const_cast<dynamic_context_t*>(vextest::SharedCodepageContext()));
    const std::string stored = Message({Words(50, 60)});
    uint64_t id = 0;
    ASSERT_EQ(db.AddMime(stored.data(), stored.size(), &id), 0);
    constexpr int kReaders = 4, kChecks = 10000;
    std::atomic<bool> wrong{false}, done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < kChecks / kReaders; ++i) {
                uint64_t found = 0;
                // A miss is tolerated, but the id of one of the editor's messages is not. The
                // threads only raise a flag, which is tested once they have all been joined.
                if (db.CheckMime(stored.data(), stored.size(), &found) != 0 || (found != kNoMime && found != id))
                    wrong = true;
            }
        });
    }
    std::thread editor([&] {
        for (int i = 0; !done; ++i) {
            uint64_t extra = 0;
            // Cycles through the seeds 60 to 109, so the stored text's seed 50 is never used.
            const std::string other = Message({Words(60 + i % 50, 40)});
            if (db.AddMime(other.data(), other.size(), &extra) != 0 || db.RemoveMime(extra) != 0) wrong = true;
        }
    });
    for (auto& reader : readers) reader.join();
    // Set after the readers have finished, so edits go on during their searches; joining the
    // editor before this would wait for ever.
    done = true;
    editor.join();
    EXPECT_FALSE(wrong);
}

}  // namespace
