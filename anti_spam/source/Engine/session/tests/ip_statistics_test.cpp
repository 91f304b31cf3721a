/*
 * Checks how address counts gathered by sessions reach the statistics file ipanalyzer.fs, which
 * lies beside the base, and how opening a base copes with that file being locked, damaged or
 * impossible to create. The fixture writes a base, opens it through the engine and frees it again;
 * tests that look at the merged result free the base first and then read the file with a separate
 * Python reader. The last tests cover the stored form of the map itself and a base path that names
 * a file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "Database.h"
#include "IpAnalyzer.h"
#include "engine_fixture.h"
#include "testing/bases/base_builder.h"
#include "testing/paths.h"

namespace {

using enginetest::EngineFixture;

constexpr uint32_t kA = 0x0a000001;
constexpr uint32_t kB = 0x0a000002;

// The address -> count pairs of section 0x700001 as an independent reader (Python) sees them;
// nullopt when the section is absent.
std::optional<std::map<uint32_t, uint32_t>> StoredCounts(const std::filesystem::path& path) {
    // The script's output is either the word absent or lines of address and count. A section that
    // exists without pairs gives an empty map, which is not the same as nullopt.
    const std::string command = "python3 " + vextest::FixturePath("read_ip_statistics.py").string() + " " + path.string();
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // A failing script marks the test as failed and shows its output, but the parsing still goes
    // on.
    EXPECT_EQ(pclose(pipe), 0) << out;
    if (out == "absent\n") return std::nullopt;
    std::map<uint32_t, uint32_t> counts;
    std::istringstream lines(out);
    uint64_t address, count;
    while (lines >> address >> count) counts[static_cast<uint32_t>(address)] = static_cast<uint32_t>(count);
    return counts;
}

// Builds the section by hand, as a 32-bit pair count and then 32-bit address and count for each
// pair, so two addresses take 4 + 16 = 20 bytes. The std::map supplies the pairs in ascending
// address order.
void WriteStoredCounts(const std::filesystem::path& path, const std::map<uint32_t, uint32_t>& counts) {
    std::string section;
    uint32_t n = static_cast<uint32_t>(counts.size());
    section.append(reinterpret_cast<const char*>(&n), 4);
    for (auto [address, count] : counts) {
        section.append(reinterpret_cast<const char*>(&address), 4);
        section.append(reinterpret_cast<const char*>(&count), 4);
    }
    vextest::BaseBuilder stats;
    stats.Remove(0x400040).Remove(0x400041).Section(0x700001, section).Write(path);
}

class IpStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override { vextest::BaseBuilder().Write(f_.dir() / "base.fs"); }
    int Open() { return f_.engine()->DataBaseOpen(f_.alloc(), (f_.dir() / "base.fs").c_str(), &cell_); }
    void Free() { f_.engine()->DataBaseFree(&cell_); }
    // Runs also after tests that already called Free or whose open failed, so DataBaseFree has to
    // accept the same cell again.
    void TearDown() override { Free(); }
    // Valid only between a successful Open and Free.
    Database* db() { return static_cast<Database*>(cell_); }
    std::filesystem::path Stats() const { return f_.dir() / "ipanalyzer.fs"; }

    EngineFixture f_;
    void* cell_ = nullptr;
};

// The file starts with kA at 4 and the sessions bring 3 and then 5. The 3 changes nothing and the
// 5 replaces the 4; adding them up would give 12. No session mentions kB, so it keeps its 9.
TEST_F(IpStatisticsTest, SessionsMergeIntoTheFileKeepingTheLargerCount) {
    WriteStoredCounts(Stats(), {{kA, 4}, {kB, 9}});
    ASSERT_EQ(Open(), 0);
    size_t size = 0;
    ASSERT_NE(db()->GetIpAnalyzerData(&size), nullptr);
    EXPECT_EQ(size, 4u + 16);
    for (uint32_t count : {3u, 5u}) {
        IpAnalyzer::IpAnalyzer session(f_.alloc());
        session.Set(kA, count);
        ASSERT_EQ(db()->AddSessionIpStatistics(&session), 0);
    }
    // The file is read only after the base has been freed, when the merged counts must be on disk.
    Free();
    auto stored = StoredCounts(Stats());
    ASSERT_TRUE(stored.has_value());
    EXPECT_THAT(*stored, ::testing::ElementsAre(::testing::Pair(kA, 5u), ::testing::Pair(kB, 9u)));
}

TEST_F(IpStatisticsTest, NothingPendingLeavesNoSection) {
    ASSERT_EQ(Open(), 0);
    // Starts at 1 so that the 0 below proves the call wrote it.
    size_t size = 1;
    EXPECT_EQ(db()->GetIpAnalyzerData(&size), nullptr);
    EXPECT_EQ(size, 0u);
    Free();
    // The statistics file itself is there even though no counts were stored; only the section is
    // absent.
    ASSERT_TRUE(std::filesystem::exists(Stats()));
    EXPECT_FALSE(StoredCounts(Stats()).has_value());
}

TEST_F(IpStatisticsTest, TheOpenWaitsForAnotherProcessesLock) {
    WriteStoredCounts(Stats(), {{kA, 1}});
    pid_t holder = fork();
    if (holder == 0) {
        execlp("flock", "flock", "-x", Stats().c_str(), "sleep", "0.5", nullptr);
        // Reached only when execlp fails; _exit keeps the child from running the test program's
        // exit handlers.
        _exit(127);
    }
    // Wait until the lock is held by the child before opening.
    for (int i = 0; i < 200; ++i) {
        int fd = open(Stats().c_str(), O_RDONLY);
        // A separate descriptor makes this a real contest for the lock. When the attempt succeeds
        // the child has not locked yet, so the lock is given back at once to let it in. The loop
        // gives up after about 200 tries of 5 ms, one second.
        bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (!held) flock(fd, LOCK_UN);
        close(fd);
        if (held) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Open(), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    int status = 0;
    waitpid(holder, &status, 0);
    // The child holds the lock for 500 ms; asking for 300 leaves room for the time lost between
    // its taking the lock and the start of the clock.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST_F(IpStatisticsTest, ADamagedFileGoesAsideAndTheBaseOpens) {
    // A fixed seed gives the same 300 bytes on each run.
    std::mt19937 random(7);
    std::string noise(300, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::ofstream(Stats(), std::ios::binary) << noise;
    vextest::LogCapture capture;
    ASSERT_EQ(Open(), 0);
    EXPECT_TRUE(std::filesystem::exists(f_.dir() / "ipanalyzer.fs.damaged"));
    EXPECT_TRUE(capture.Contains("is not a valid statistics file"));
    Free();
    // The damaged file must be kept byte for byte, even after the base is freed.
    EXPECT_EQ(vextest::ReadFile(f_.dir() / "ipanalyzer.fs.damaged"), noise);
}

TEST_F(IpStatisticsTest, AFileThatCannotBeMadeFailsTheOpen) {
    // The context owns its base path, so the old string is freed with the same allocator before it
    // is replaced. The new one names a directory that does not exist, while base.fs is still where
    // Open looks for it, so the failure comes from the statistics file.
    VEXFree(f_.context()->allocator, f_.context()->base_path);
    f_.context()->base_path = VEXStrdup(f_.context()->allocator, (f_.dir() / "missing" / "").c_str());
    vextest::LogCapture capture;
    EXPECT_EQ(Open(), 7);
    EXPECT_EQ(cell_, nullptr);
    EXPECT_TRUE(capture.Contains("OpenIpAnalyzerDB error while connecting to fstorage. File path "));
}

TEST(IpAnalyzerMap, StoredFormRoundTripsAndMalformedDataIsRefused) {
    vextest::CountingAllocator alloc;
    IpAnalyzer::IpAnalyzer a(alloc);
    EXPECT_EQ(a.GetSerializedSize(), 4u);
    uint32_t none[1] = {};
    // An empty map reports 4 bytes for its pair count, yet Serialize returns 0.
    EXPECT_EQ(a.Serialize(none), 0u);
    a.Set(kB, 2);
    a.Set(kA, 7);
    uint32_t out[5];
    ASSERT_EQ(a.Serialize(out), 20u);
    // kB was set first but kA comes out first: the pairs are ordered by address.
    EXPECT_THAT(out, ::testing::ElementsAre(2, kA, 7, kB, 2));

    IpAnalyzer::IpAnalyzer b(alloc);
    EXPECT_EQ(b.Deserialize(out, 20), 20u);
    EXPECT_EQ(b.Count(kA), 7u);
    // One byte short of the two pairs announced. The refusal also empties the map, so the counts
    // read before are lost.
    EXPECT_EQ(b.Deserialize(out, 19), 0u);
    EXPECT_FALSE(b.HasData());

    uint32_t update[3] = {1, kA, 3};
    b.Update(out, 20);
    // The smaller count 3 does not replace the 7 already merged.
    b.Update(update, 12);
    EXPECT_EQ(b.Count(kA), 7u);
    uint32_t empty[1] = {0};
    b.Update(empty, 4);
    // One pair needs exactly 12 bytes. Unlike Deserialize, which returns 0, Update throws on a
    // wrong size or a null pointer.
    EXPECT_THROW(b.Update(update, 13), VEXErrorException);
    EXPECT_THROW(b.Update(nullptr, 0), VEXErrorException);
}

}  // namespace

namespace {

// A host that loaded the base by its file keeps the file's path as the base path.
TEST(IpStatisticsPlace, TheFileLiesBesideABaseGivenByItsFilePath) {
    EngineFixture f;
    const std::filesystem::path base = f.dir() / "base.fs";
    vextest::BaseBuilder().Write(base);
    VEXFree(f.alloc(), f.context()->base_path);
    f.context()->base_path = VEXStrdup(f.alloc(), base.c_str());
    void* cell = nullptr;
    ASSERT_EQ(f.engine()->DataBaseOpen(f.alloc(), base.c_str(), &cell), 0);
    f.engine()->DataBaseFree(&cell);
    EXPECT_TRUE(std::filesystem::is_regular_file(f.dir() / "ipanalyzer.fs"));
}

}  // namespace
