/*
 * These tests run OpenFileAt, GetRegularFileSize, IsNotRegularFile and RemoveFile on real files
 * and compare result codes, output values and the number of open descriptors. The fixture makes a
 * temporary folder the current directory, so short relative names and chains too long for one
 * system call both start from there. A Python script builds the chains, and a bash walk checks
 * them independently of the tested code. Where the number of system calls matters, the probe
 * program runs under strace and the calls between its two marker opens are counted.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "LongPath.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vex_engine::GetRegularFileSize;
using vex_engine::IsNotRegularFile;
using vex_engine::OpenFileAt;
using vex_engine::RemoveFile;

// Failures come back as these codes and not through errno; the tables below compare against them
// exactly.
constexpr oxa::result_t kFileNotFound = static_cast<oxa::result_t>(0x80010102u);
constexpr oxa::result_t kPathNotFound = static_cast<oxa::result_t>(0x80010103u);
constexpr oxa::result_t kIsADirectory = static_cast<oxa::result_t>(0x80060015u);
constexpr oxa::result_t kInvalidArgument = static_cast<oxa::result_t>(0x80000046u);

// Runs a shell command and returns what it wrote to standard output. The exit status is dropped
// and a failed popen gives an empty string, so callers judge by the text alone.
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        // The count from fread is used for the append, so a short last chunk adds no stale bytes
        // from the buffer.
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, n);
        pclose(pipe);
    }
    return out;
}

// The iterator holds a descriptor of its own on /proc/self/fd while it counts, so the number means
// something only when compared with another call of this function.
size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Widens byte by byte without decoding UTF-8, so it is right for ASCII paths only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A folder the test works in (its current directory), holding chains deeper than the system's
// path limit; the shell removes them, since they cannot be named whole.
class LongPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old directory has to be saved before the change, since TearDown returns to it.
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        dir_.Write("plain.txt", "12345");
        dir_.Write("empty", "");
        fs::create_directory(dir_ / "folder");
        // The target is relative, so it resolves against the folder of the link and names the
        // 5-byte plain.txt beside it.
        fs::create_symlink("plain.txt", dir_ / "link");
    }
    void TearDown() override {
        // Leave the folder before its content is removed, so that the process does not keep a work
        // folder that is about to go.
        fs::current_path(previous_);
        std::system(("rm -rf " + dir_.path().string() + "/*").c_str());
    }

    // A new chain below `base` (relative to the work folder) whose path is `length` bytes.
    std::string Deep(const std::string& base, size_t length, const std::string& content = "hello") {
        // The script prints the path it made. The length check also proves that no newline follows
        // it, so the result can be used as a path directly.
        const std::string made = Output("python3 " VEX_TEST_DATA_DIR "/make_deep_path.py " + base + " " +
                                        std::to_string(length) + " " + content);
        // EXPECT is needed here because ASSERT returns void and cannot stand in a function that
        // returns a string.
        EXPECT_EQ(made.size(), length);
        return made;
    }

    // The size `stat` prints after walking to the file's folder one component at a time.
    std::string StatInSteps(const std::string& relative) {
        const fs::path path(relative);
        // bash falls back to a relative chdir where a name grows past the system's limit.
        std::string command = "bash -c 'cd " + dir_.path().string();
        // The steps are joined with &&, so one failed cd skips stat and the result is an empty
        // string instead of a size.
        for (const auto& part : path.parent_path())
            command += " && cd -P " + part.string();
        return Output(command + " && stat -c %s " + path.filename().string() + "' 2>/dev/null");
    }

    // How many openat calls a probe of `path` makes between its markers.
    int OpenCallsOf(const std::string& path) {
        const std::string trace = (dir_ / "trace").string();
        // Leak detection is switched off because LeakSanitizer does not work in a process that is
        // being traced. The trace goes to a file, apart from the output of the probe.
        const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat -o " + trace + " " +
                                    VEX_LONG_PATH_PROBE " open " + path + " > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return CallsBetweenMarkers(trace, "openat(");
    }

    // Counts the trace lines that contain `call` after the begin marker and before the end marker.
    // The marker lines themselves are not counted, and a trace that lacks either marker gives -1,
    // which no expected count matches.
    static int CallsBetweenMarkers(const std::string& trace, const std::string& call) {
        std::ifstream lines(trace);
        std::string line;
        // A negative count means the begin marker has not been seen, which keeps the loader's own
        // opens at process start out of the result.
        int count = -1;
        while (std::getline(lines, line)) {
            if (line.find("vex-probe-begin") != std::string::npos)
                count = 0;
            else if (line.find("vex-probe-end") != std::string::npos)
                return count;
            else if (count >= 0 && line.find(call) != std::string::npos)
                ++count;
        }
        return -1;
    }

    // Destroyed after TearDown has run, when the deep chains are already gone.
    vextest::TempDir dir_;
    fs::path previous_;
};

TEST_F(LongPathTest, ResolvesDeepPathsAndReleasesEverything) {
    const std::string deep = Deep(".", 10000, "12345");
    const std::string absolute = dir_.path().string() + "/" + deep;
    const std::string under_missing = "missing/" + deep;
    const std::string under_file = "plain.txt/" + deep;
    // A single component of 5000 bytes is longer than a file name may be. Both forms, with and
    // without a leading slash, are expected to read as a missing file.
    const std::string slash_first = "/" + std::string(5000, 'x');
    const std::string no_slash(5000, 'x');
    // Proves first that the chain exists and its file has 5 bytes, so a later failure points at
    // the tested functions.
    ASSERT_EQ(StatInSteps(deep), "5\n");

    struct Row {
        // A reference, so the rows may only name strings that outlive the table, as the locals
        // above do.
        const std::string& path;
        oxa::result_t size_result;
        uint64_t size;
    };
    // The 99 in the failing rows is the value `size` starts with: a failed call must leave it
    // alone.
    const Row rows[] = {
        {deep, 0, 5},
        {absolute, 0, 5},
        {under_missing, kFileNotFound, 99},
        {under_file, kPathNotFound, 99},
        {slash_first, kFileNotFound, 99},
        {no_slash, kFileNotFound, 99},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.substr(0, 60) + "... (" + std::to_string(row.path.size()) + " bytes)");
        const size_t before = OpenDescriptors();
        uint64_t size = 99;
        EXPECT_EQ(GetRegularFileSize(Wide(row.path).c_str(), size), row.size_result);
        EXPECT_EQ(size, row.size);
        // A regular file gives 0 here, and for these failing paths the code is the same one the
        // size query returns.
        EXPECT_EQ(IsNotRegularFile(oxa::u16string_t(Wide(row.path).c_str())), row.size_result);
        int32_t fd = -1;
        EXPECT_EQ(OpenFileAt(fd, row.path.c_str(), O_RDONLY | O_CLOEXEC, 0), row.size_result);
        if (fd != -1) {
            char content[8] = {};
            // The buffer is larger than the file, so a read of exactly 5 shows that the right file
            // was opened and ends there.
            EXPECT_EQ(read(fd, content, sizeof content), 5);
            close(fd);
        }
        // Holds after failures too, so folders opened on the way down must be closed on the error
        // paths as well.
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

TEST_F(LongPathTest, WalksOnlyPathsPastTheLimit) {
    fs::create_directory(dir_ / "at");
    fs::create_directory(dir_ / "over");
    // Relative to the probe's folder, so the probe sees exactly these lengths.
    const std::string at_limit = dir_.path().string() + "/at/" + Deep("at", 4095 - dir_.path().string().size() - 4);
    // "/over/" adds 6 bytes and "/at/" above adds 4. With a work folder of 20 bytes the chain here
    // is 4096 - 20 - 6 = 4070 bytes, and 20 + 6 + 4070 gives 4096 again.
    const std::string over_limit =
        dir_.path().string() + "/over/" + Deep("over", 4096 - dir_.path().string().size() - 6);
    ASSERT_EQ(at_limit.size(), 4095u);
    ASSERT_EQ(over_limit.size(), 4096u);
    // PATH_MAX is 4096 with the terminating null, so 4095 bytes still go to the system in one
    // call, and one byte more costs a second openat.
    EXPECT_EQ(OpenCallsOf(at_limit), 1);
    EXPECT_EQ(OpenCallsOf(over_limit), 2);
}

TEST_F(LongPathTest, TellsFilesFromOtherEntries) {
    struct Row {
        const char* name;
        int32_t not_regular;
        oxa::result_t size_result;
        uint64_t size;
    };
    // IsNotRegularFile has three kinds of answer: 0 for a file, 1 for something else that exists,
    // and an error code for a missing entry. The link counts as something else although it points
    // at a regular file, so it is not followed. The empty file must overwrite 99 with 0.
    const Row rows[] = {
        {"plain.txt", 0, 0, 5},
        {"empty", 0, 0, 0},
        {"link", 1, kFileNotFound, 99},
        {"folder", 1, kFileNotFound, 99},
        {"missing", kFileNotFound, kFileNotFound, 99},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = OpenDescriptors();
        EXPECT_EQ(IsNotRegularFile(oxa::u16string_t(Wide(row.name).c_str())), row.not_regular);
        uint64_t size = 99;
        EXPECT_EQ(GetRegularFileSize(Wide(row.name).c_str(), size), row.size_result);
        EXPECT_EQ(size, row.size);
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

TEST_F(LongPathTest, RemovesFilesButNotFolders) {
    const size_t before = OpenDescriptors();
    EXPECT_EQ(RemoveFile(u"folder"), kIsADirectory);
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
    EXPECT_EQ(RemoveFile(u"plain.txt"), 0);
    EXPECT_FALSE(fs::exists(dir_ / "plain.txt"));
    const std::string deep = Deep(".", 6000);
    EXPECT_EQ(RemoveFile(Wide(deep).c_str()), 0);
    // With the file gone stat prints no size, so only the empty string is left.
    EXPECT_EQ(StatInSteps(deep), "");
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(LongPathTest, ReplacesTheCallersDescriptorOnlyOnSuccess) {
    int32_t fd = open("plain.txt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int32_t old = fd;
    // A failed open must leave the caller's descriptor both unchanged and open; reading '1', the
    // first byte of plain.txt, proves the second.
    EXPECT_EQ(OpenFileAt(fd, "missing", O_RDONLY, 0), kFileNotFound);
    EXPECT_EQ(fd, old);
    char byte = 0;
    EXPECT_EQ(read(fd, &byte, 1), 1);
    EXPECT_EQ(byte, '1');

    EXPECT_EQ(OpenFileAt(fd, "empty", O_RDONLY | O_CLOEXEC, 0), 0);
    // The system hands out the lowest free number, so a different number shows that the new file
    // was opened before the old descriptor was closed.
    EXPECT_NE(fd, old);
    EXPECT_EQ(fcntl(old, F_GETFD), -1);
    // Reading nothing shows that the new descriptor is at the empty file.
    EXPECT_EQ(read(fd, &byte, 1), 0);
    close(fd);
}

TEST_F(LongPathTest, BrokenPairMakesNoSystemCall) {
    // 0xD800 opens a surrogate pair and the terminator follows at once, so the text has no valid
    // conversion to a byte path.
    const char16_t lone[] = {u'p', 0xD800, 0};
    uint64_t size = 99;
    EXPECT_EQ(GetRegularFileSize(lone, size), kInvalidArgument);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(IsNotRegularFile(oxa::u16string_t(lone)), kInvalidArgument);

    const std::string trace = (dir_ / "trace").string();
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=%file,%desc -o " + trace + " " +
                                VEX_LONG_PATH_PROBE " remove-lone";
    // strace writes its trace to the file, so the captured output is the code printed by the
    // probe, here the same value as kInvalidArgument.
    EXPECT_EQ(Output(command), "80000046\n");
    EXPECT_EQ(CallsBetweenMarkers(trace, "("), 1);  // the close of the first marker
}

}  // namespace
