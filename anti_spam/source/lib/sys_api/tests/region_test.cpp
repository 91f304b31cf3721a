/*
 * Checks how a region normalizes its base directory, how base region names are built, and what a
 * semaphore object answers before it has a set. No test calls Create, and the one Open fails at
 * its key file, so unlike the IPC tests these need no private namespace. Allocations go through a
 * counting allocator, and the directory test also checks that none stays live.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "sys_api/semaphore.h"
#include "sys_api/shmem_region.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace lantrel::sys_api {
namespace {

// Changes the working directory for its lifetime.
class WorkingDirectory {
public:
    // The old directory is saved before the change, so the destructor can return to it.
    explicit WorkingDirectory(const std::string& path) {
        if (getcwd(previous_, sizeof(previous_)) == nullptr || chdir(path.c_str()) != 0) {
            std::abort();
        }
    }
    ~WorkingDirectory() { (void)!chdir(previous_); }

private:
    char previous_[PATH_MAX];
};

TEST(ShmemRegionTest, KeepsTheBaseDirectoryAsAnAbsolutePath) {
    vextest::TempDir dir;
    std::string cwd = std::filesystem::canonical(dir.path()).string();
    WorkingDirectory here(cwd);
    struct Case {
        const char* given;
        std::string kept;
    };
    // A leading dot makes the path relative to the working directory, and "../b" is joined as it
    // stands, without resolving the dots. A relative path without a leading dot, such as "bases",
    // is kept as an empty string.
    const Case cases[] = {
        {"/var/bases/", "/var/bases"},
        {"/var/bases", "/var/bases"},
        {".", cwd},
        {"./", cwd},
        {"./b", cwd + "/b"},
        {"../b", cwd + "/../b"},
        {".b", cwd + "/.b"},
        {"bases", ""},
        {"", ""},
    };
    vextest::CountingAllocator allocator;
    for (const Case& c : cases) {
        ShmemRegion region(allocator, c.given);
        EXPECT_EQ(std::string(region.base_directory()), c.kept) << c.given;
        EXPECT_EQ(region.size(), ShmemRegion::kDefaultSize);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
}

TEST(ShmemRegionTest, BaseRegionNames) {
    vextest::CountingAllocator allocator;
    TEString<char> name(allocator);
    MakeBaseRegionName(7, name);
    EXPECT_STREQ(name.Data(), "LantrelBase7");
    // The largest 64-bit number, 20 digits long. The name object is reused, so the call must
    // replace the old text, not append to it.
    MakeBaseRegionName(18446744073709551615ull, name);
    EXPECT_STREQ(name.Data(), "LantrelBase18446744073709551615");
}

TEST(SysvSemaphoreTest, UnsetSetIgnoresControlWithANotice) {
    vextest::CountingAllocator allocator;
    SysvSemaphore lock(allocator, "/nonexistent/key");
    vextest::LogCapture log;
    int value = 5;
    EXPECT_EQ(lock.Control(-1, 0, &value), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "SemCtl operation on not initialized semaphore");
    EXPECT_EQ(log.lines()[0].level, VEX_LOG_NOTICE);
    EXPECT_EQ(lock.Interrupt(), 1);
    log.Clear();
    // ftok needs an existing file to derive a key from, so a missing key file makes Open fail.
    EXPECT_EQ(lock.Open(), 1);
    EXPECT_TRUE(log.Contains("\"ftok\" failed:No such file or directory(2)"));
}

}  // namespace
}  // namespace lantrel::sys_api
