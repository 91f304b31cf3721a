// Publication of compiled pairs into the working directory under the instance lock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lantrel/LantrelDataProvider.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace lantrel {
namespace {

namespace fs = std::filesystem;

// Hands compiled update pairs to LantrelDataProvider and inspects the directory it publishes to.
// Init takes the lock file, OnCompileComplete writes the positive and the negative base, and the
// destructor removes all three files. The helpers look at the result as another process would: by
// file content, by inode and by trying the lock. The order matters in the tests, since a provider
// must have the lock before it publishes.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The probe opens the file anew, because flock locks belong to the open file and a second open
// conflicts even inside one process. If the probe does get the lock, closing the descriptor gives
// it back. A missing file counts as not held and is not created.
bool LockIsHeld(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

// A file that cannot be examined gives 0.
ino_t Inode(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The update only points at the bytes of the string. A temporary argument lives until the end of
// the full expression, which covers the OnCompileComplete call it is built for.
CompiledUpdate Update(const std::string& bytes, uint64_t timestamp) {
    return CompiledUpdate{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), timestamp};
}

TEST(Publisher, PublishesNonEmptyUpdatesByRenameAndRemovesItsFilesWhenDestroyed) {
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    {
        LantrelDataProvider provider(alloc);
        ASSERT_EQ(provider.Init(dir.path().c_str()), 0);
        EXPECT_TRUE(LockIsHeld(dir / "lantrel.lock"));

        const std::string storage = "storage bytes";
        // The first update is empty, so no positive file appears even though it has a time stamp
        // of 5.
        ASSERT_EQ(provider.OnCompileComplete(CompiledUpdate{nullptr, 0, 5}, Update(storage, 0x0102030405060708)), 0);
        EXPECT_FALSE(fs::exists(dir / "positive.base"));
        // The file begins with the time stamp in eight bytes, lowest first: 0x0102030405060708 is
        // written as 08 07 06 05 04 03 02 01. The payload follows directly.
        EXPECT_EQ(ReadFile(dir / "negative.base"), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) + storage);
        const ino_t first = Inode(dir / "negative.base");

        ASSERT_EQ(provider.OnCompileComplete(Update("w", 1), Update("b", 2)), 0);
        // The length 9 is spelled out because the header contains zero bytes, which would
        // otherwise end the literal after its first byte.
        EXPECT_EQ(ReadFile(dir / "positive.base"), std::string("\x01\0\0\0\0\0\0\0w", 9));
        EXPECT_EQ(ReadFile(dir / "negative.base"), std::string("\x02\0\0\0\0\0\0\0b", 9));
        // The old file still occupies its inode while its replacement is written under the .tmp
        // name, so the rename has to bring a different number.
        EXPECT_NE(Inode(dir / "negative.base"), first) << "a reader tells a new publication by its inode";
        EXPECT_FALSE(fs::exists(dir / "positive.base.tmp"));
        EXPECT_FALSE(fs::exists(dir / "negative.base.tmp"));
    }
    EXPECT_FALSE(fs::exists(dir / "lantrel.lock"));
    EXPECT_FALSE(fs::exists(dir / "positive.base"));
    EXPECT_FALSE(fs::exists(dir / "negative.base"));
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(Publisher, ASecondInstanceOnTheDirectoryFailsAndLeavesTheFirstOnesFiles) {
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    LantrelDataProvider first(alloc);
    ASSERT_EQ(first.Init(dir.path().c_str()), 0);
    ASSERT_EQ(first.OnCompileComplete(Update("w", 1), CompiledUpdate{}), 0);
    {
        vextest::LogCapture log;
        LantrelDataProvider second(alloc);
        EXPECT_EQ(second.Init(dir.path().c_str()), 1);
        EXPECT_TRUE(log.Contains("Possibly other instance of lantrel is running"));
    }
    // Checked after the second provider is gone, so its destructor has also left the lock and the
    // published file alone.
    EXPECT_TRUE(LockIsHeld(dir / "lantrel.lock"));
    EXPECT_TRUE(fs::exists(dir / "positive.base"));

    vextest::LogCapture log;
    LantrelDataProvider nowhere(alloc);
    // A regular file is used as if it were a directory, so opening a lock file beneath it must
    // fail. What follows the parenthesis in the message is not compared.
    const std::string through_file = (dir / "positive.base").string();
    EXPECT_EQ(nowhere.Init(through_file.c_str()), 1);
    EXPECT_TRUE(log.Contains("Init can't open file:" + through_file + "/lantrel.lock("));
}

TEST(Publisher, AFailedRenameKeepsThePublishedFileAndSkipsTheBlackUpdate) {
    vextest::CountingAllocator alloc;
    vextest::TempDir dir;
    LantrelDataProvider provider(alloc);
    ASSERT_EQ(provider.Init(dir.path().c_str()), 0);
    ASSERT_EQ(provider.OnCompileComplete(CompiledUpdate{}, Update("old", 1)), 0);
    // A folder in its place refuses the rename.
    fs::create_directories(dir / "positive.base" / "busy");
    vextest::LogCapture log;
    // The positive base is published first. Its failure ends the call with 1, and the negative
    // file keeps the old bytes under time stamp 1.
    EXPECT_EQ(provider.OnCompileComplete(Update("w", 2), Update("new", 2)), 1);
    EXPECT_TRUE(log.Contains("WriteDataToFile. Can't rename file from "));
    EXPECT_FALSE(fs::exists(dir / "positive.base.tmp"));
    EXPECT_EQ(ReadFile(dir / "negative.base"), std::string("\x01\0\0\0\0\0\0\0old", 11));
    fs::remove_all(dir / "positive.base");
}

}  // namespace
}  // namespace lantrel
