// Saving: the file at a path is replaced whole or not at all, keeps its mode, and a storage saved
// once is later extended in place.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "DIdavo/SimpleFile.h"
#include "fstorage_test_support.h"
#include "testing/temp_dir.h"

namespace {

using fstest::Hex;
using fstest::Pattern;
using fstest::RunFsh1;
using fstest::SectionBytes;
using fstest::Storage;
using vextest::ReadFile;
using vextest::TempDir;

// Drives saving through fstorage_close and judges the result from outside: the file is read back
// with the format script, and its inode, mode, raw bytes and directory listing are compared with
// what they were before. Most tests start from the three-section file of WriteBase, edit a section
// or add one, close, and then check the old sections with ExpectOldSections. The storage stays
// connected after a close, so the tests go on reading from it or save a second time. A save that
// must fail runs in a forked child, so that its file size limit does not bind the test process.
struct stat Stat(const std::filesystem::path& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

std::vector<std::string> Names(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before a test compares them
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
}

// A base of three sections written by the independent writer, with the given mode.
std::filesystem::path WriteBase(const TempDir& dir, mode_t mode) {
    const auto path = dir / "base";
    // Blocks start at multiples of 32 and carry a 32-byte header: section 1 fills 32 to 164, the
    // empty section 2 sits at 192, and section 3 runs from 224 to 289. The next free place is
    // therefore 320, which the offsets expected below rely on.
    EXPECT_EQ(RunFsh1({"write", path, "5", "1:" + Hex(Pattern(100)), "2:", "3:" + Hex(Pattern(33, 7))}).status, 0);
    // chmod sets the mode exactly, whereas a mode given at creation would be cut by the umask.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
}

// SectionBytes loads a section before comparing, so this works both before and after a close,
// whether or not the data is in memory.
void ExpectOldSections(fstorage* fs) {
    EXPECT_EQ(SectionBytes(fs, 1), Pattern(100));
    EXPECT_EQ(SectionBytes(fs, 2), "");
    EXPECT_EQ(SectionBytes(fs, 3), Pattern(33, 7));
}

TEST(FstorageSave, ReplacesThePathByANewFileWithTheOldMode) {
    for (mode_t mode : {0644, 0640, 0604}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const auto path = WriteBase(dir, mode);
        // A different inode afterwards proves that a new file took over the path, where equal
        // contents alone could not.
        const ino_t before = Stat(path).st_ino;
        Storage fs;
        // The permissions given only apply to files the connect creates.
        ASSERT_EQ(fstorage_connect(fs, path.c_str(), O_RDWR, 0600, FSTORAGE_MODE_WRITE, nullptr), 0);
        ASSERT_EQ(fstorage_section_set_data(fstorage_section_create(fs, 4), "new", 3), 0);
        ASSERT_EQ(fstorage_close(fs), 0);

        const struct stat after = Stat(path);
        EXPECT_NE(after.st_ino, before);
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_EQ(Names(dir), std::vector<std::string>{"base"});
        auto read = RunFsh1({"read", path});
        ASSERT_EQ(read.status, 0);
        // The old sections end at 289, so the new one starts at 320; its length of 35 is the
        // 32-byte header plus the three bytes of "new".
        EXPECT_NE(read.output.find("section id=4 offset=320 length=35 data=6e6577"), std::string::npos) << read.output;
        // Still connected and readable, now from the new file.
        ExpectOldSections(fs);
        EXPECT_EQ(SectionBytes(fs, 4), "new");
    }
}

TEST(FstorageSave, SecondSaveWritesOnlyTheNewSectionTheTableAndTheHeader) {
    TempDir dir;
    const auto path = WriteBase(dir, 0644);
    Storage fs;
    ASSERT_EQ(fstorage_connect(fs, path.c_str(), O_RDWR, 0644, FSTORAGE_MODE_WRITE, nullptr), 0);
    // This first save may put a new file at the path, so the bytes and the inode to compare with
    // are taken after it.
    ASSERT_EQ(fstorage_close(fs), 0);
    const std::string first = ReadFile(path);
    const ino_t inode = Stat(path).st_ino;
    // The table closes the file with 8 bytes for each section, so three entries back from the end
    // is where it starts, here 320.
    const size_t table = first.size() - 3 * 8;

    ASSERT_EQ(fstorage_section_set_data(fstorage_section_create(fs, 9), "tail", 4), 0);
    ASSERT_EQ(fstorage_close(fs), 0);
    const std::string second = ReadFile(path);
    EXPECT_EQ(Stat(path).st_ino, inode);
    // Header fields aside, every byte before the old table is the same.
    EXPECT_EQ(Hex(second.substr(0, 12)), Hex(first.substr(0, 12)));
    // Bytes 12 to 19 are skipped because they hold the section count and the table offset, which
    // must change when a section is added.
    EXPECT_EQ(Hex(second.substr(20, table - 20)), Hex(first.substr(20, table - 20)));
    auto read = RunFsh1({"read", path});
    ASSERT_EQ(read.status, 0);
    // The new section takes the place of the old table: 32 + 4 bytes from 320 end at 356, which
    // rounds up to 384, so the table moves by 64.
    EXPECT_NE(read.output.find("header pid=5 count=4 table=" + std::to_string(table + 64)), std::string::npos)
        << read.output;
    EXPECT_NE(read.output.find("section id=9 offset=" + std::to_string(table) + " length=36 data=7461696c"),
              std::string::npos)
        << read.output;
    ExpectOldSections(fs);
}

// A process whose files may not grow beyond `limit` bytes saves the storage; returns its exit code.
int SaveUnderFileSizeLimit(const std::filesystem::path& path, rlim_t limit) {
    pid_t child = fork();
    if (child == 0) {
        // With the signal ignored, a write past the limit fails with an error that the storage can
        // report; by default the signal would kill the child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        fstorage* fs = fstorage_create(vex_default_allocator());
        int rc = fstorage_connect(fs, path.c_str(), O_RDWR, 0644, FSTORAGE_MODE_WRITE, nullptr);
        if (rc == 0) {
            const std::string big = Pattern(200000);
            fstorage_section_set_data(fstorage_section_create(fs, 4), big.data(), big.size());
            rc = fstorage_close(fs);
        }
        // _exit skips the exit handlers and buffered output inherited from the test process. The
        // code is 0 for the expected write error alone; a save that wrongly succeeds has rc 0 and
        // exits with 10.
        _exit(rc == FSTORAGE_ERROR_WRITE ? 0 : 10 - rc);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Death by a signal is reported as 100 plus its number, so it cannot pass for the expected 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(FstorageSave, FailedWriteLeavesThePathUntouched) {
    TempDir dir;
    const auto path = WriteBase(dir, 0644);
    const std::string before = ReadFile(path);
    const ino_t inode = Stat(path).st_ino;
    // Below the old file's size, or above it but below the new one's: both writes fail.
    for (rlim_t limit : {rlim_t{100}, rlim_t{65536}}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(SaveUnderFileSizeLimit(path, limit), 0);
        EXPECT_EQ(Hex(ReadFile(path)), Hex(before));
        EXPECT_EQ(Stat(path).st_ino, inode);
        // A leftover partial or temporary file would show up here as a second name.
        EXPECT_EQ(Names(dir), std::vector<std::string>{"base"});
    }
}

// The storage's own open file is the target: its sections must be read before it is emptied.
TEST(FstorageSave, SavingIntoItsOwnFileKeepsUnloadedSections) {
    TempDir dir;
    const auto path = WriteBase(dir, 0644);
    // Declared outside the block so that it outlives the storage, which works on this file through
    // a pointer.
    SimpleFile file;
    ASSERT_EQ(file.Open(path.c_str(), O_RDWR, 0), 0);
    {
        Storage fs;
        ASSERT_EQ(fstorage_connect_mmfile(fs, FSTORAGE_MODE_WRITE, &file, nullptr, nullptr), 0);
        EXPECT_EQ(SectionBytes(fs, 3), Pattern(33, 7));  // one loaded, two not
        ASSERT_EQ(fstorage_section_set_data(fstorage_section_create(fs, 4), "new", 3), 0);
        ASSERT_EQ(fstorage_close(fs), 0);
        ExpectOldSections(fs);
    }
    auto read = RunFsh1({"read", path});
    ASSERT_EQ(read.status, 0);
    // The whole output is compared, so a lost, reordered or extra section fails as well. Section 4
    // ends at 320 + 35 = 355, which puts the table at 384.
    EXPECT_EQ(read.output, "header pid=5 count=4 table=384\n"
                           "section id=1 offset=32 length=132 data=" + Hex(Pattern(100)) + "\n"
                           "section id=2 offset=192 length=32 data=\n"
                           "section id=3 offset=224 length=65 data=" + Hex(Pattern(33, 7)) + "\n"
                           "section id=4 offset=320 length=35 data=6e6577\n");
    // Destroying the storage must leave the caller's file open.
    EXPECT_TRUE(file.IsOpen());
}

TEST(FstorageSave, SaveFileGivenByTheCallerReceivesTheStorage) {
    TempDir dir;
    const auto path = WriteBase(dir, 0644);
    const std::string before = ReadFile(path);
    SimpleFile file, save;
    // The source is opened for reading only, so the changes can reach no file but the one passed
    // as the save target.
    ASSERT_EQ(file.Open(path.c_str(), O_RDONLY, 0), 0);
    ASSERT_EQ(save.Open((dir / "copy").c_str(), O_RDWR | O_CREAT, 0644), 0);
    {
        Storage fs;
        ASSERT_EQ(fstorage_connect_mmfile(fs, FSTORAGE_MODE_WRITE, &file, &save, nullptr), 0);
        ASSERT_EQ(fstorage_section_set_data(fstorage_find_section(fs, 2), "two", 3), 0);
        ASSERT_EQ(fstorage_close(fs), 0);
        // Sections written elsewhere stay readable from memory.
        EXPECT_EQ(SectionBytes(fs, 2), "two");
        EXPECT_EQ(SectionBytes(fs, 1), Pattern(100));
        EXPECT_EQ(SectionBytes(fs, 3), Pattern(33, 7));
    }
    EXPECT_EQ(Hex(ReadFile(path)), Hex(before));
    auto read = RunFsh1({"read", dir / "copy"});
    ASSERT_EQ(read.status, 0);
    // Section 2 grew from 32 to 35 bytes but keeps offset 192, since section 1 still ends at 164
    // before rounding.
    EXPECT_NE(read.output.find("section id=2 offset=192 length=35 data=74776f"), std::string::npos) << read.output;
}

}  // namespace
