/*
 * Runs the directory walk, file listing, folder creation, file copy, path and whole-file read
 * helpers against real files in a temporary folder. Expected results are built from the folder's
 * path, and lists are compared without regard to order, since a directory has no fixed one.
 * Helpers report trouble by return code or by exception, and the tests pin down which, along with
 * the log text. Most tests switch the allocator to refusal and back, or end by checking that no
 * block is live.
 */
#include "DIdavo/file_utils.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Next fills path with one file per call and leaves it empty at the end, which is the only end
// signal the loop looks at.
std::vector<std::string> Walk(const VEXAllocator* allocator, const fs::path& root) {
    DirectoryIterator walk(allocator, root.c_str());
    TEString<char> path(allocator);
    std::vector<std::string> files;
    for (walk.Next(path); path.Length() > 0; walk.Next(path)) {
        files.emplace_back(path.Data());
        // Far above the few files the tests create, so endless recursion ends in a failed
        // comparison instead of a hang.
        if (files.size() > 100) {
            break;  // a walk that loops
        }
    }
    return files;
}

// The links make two cycles: s/t/up resolves ".." from s/t and so leads to s, and s/root leads to
// the top. Followed blindly, b.txt would turn up again as s/t/up/b.txt. The empty folder must not
// appear either.
TEST(DirectoryWalk, EachFileOnceNeverAFolderEvenWithALinkToAnAncestor) {
    vextest::CountingAllocator allocator;
    vextest::TempDir dir;
    dir.Write("a.txt", "1");
    dir.Write("s/b.txt", "2");
    dir.Write("s/t/c.set", "3");
    dir.Write("s/t/d.txt", "4");
    fs::create_directories(dir / "empty");
    fs::create_directory_symlink("..", dir / "s/t/up");  // back to s
    fs::create_directory_symlink(dir.path(), dir / "s/root");
    std::vector<std::string> files = Walk(allocator, dir.path());
    std::sort(files.begin(), files.end());
    const std::string root = dir.path().string();
    EXPECT_EQ(files, (std::vector<std::string>{root + "/a.txt", root + "/s/b.txt", root + "/s/t/c.set",
                                               root + "/s/t/d.txt"}));
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(DirectoryWalk, SubFolderEntriesFollowTheirFolderAndBadFoldersThrow) {
    vextest::CountingAllocator allocator;
    vextest::TempDir dir;
    // Neither the top folder nor "only" holds a file directly, so the walk has to go on through
    // levels that yield nothing.
    dir.Write("only/deep/file", "x");
    std::vector<std::string> files = Walk(allocator, dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], (dir / "only/deep/file").string());

    vextest::LogCapture log;
    try {
        DirectoryIterator walk(allocator, (dir / "missing").c_str());
        FAIL() << "no exception";
    } catch (const VEXErrorException& e) {
        // The constructor opens the folder itself, so a missing one fails here with the read error
        // 4 and not at the first Next.
        EXPECT_EQ(e.code, 4);
    }
    EXPECT_TRUE(log.Contains("Error opening directory " + (dir / "missing").string() + " , errno=(errno=2) ("));
    // A null allocator is refused by exception as well, before a walk exists.
    EXPECT_THROW(DirectoryIterator(nullptr, "x"), VEXErrorException);
    allocator.FailAll();
    try {
        DirectoryIterator walk(allocator, dir.path().c_str());
        FAIL() << "no exception";
    } catch (const VEXErrorException& e) {
        // Refused memory has its own code, 3, so callers can tell it from an unreadable folder.
        EXPECT_EQ(e.code, 3);
    }
    allocator.FailNone();
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(FileList, SuffixMaximumAndEmpty) {
    vextest::CountingAllocator allocator;
    vextest::TempDir dir;
    dir.Write("one.set", "");
    dir.Write("x/two.set", "");
    dir.Write("x/three.txt", "");
    dir.Write("set", "");  // shorter than nothing but not ending in ".set"
    fs::create_directories(dir / "void");

    // Both outputs start with junk values, so the checks below prove that the call sets them.
    uint32_t count = 99;
    char** paths = reinterpret_cast<char**>(1);
    // The last argument limits the number of paths, and 0 means no limit.
    ASSERT_EQ(get_directory_file_list(allocator, dir.path().c_str(), &count, &paths, ".set", 0), 0);
    ASSERT_EQ(count, 2u);
    std::set<std::string> got(paths, paths + count);
    EXPECT_EQ(got, (std::set<std::string>{(dir / "one.set").string(), (dir / "x/two.set").string()}));
    // A null pointer follows the last path, so the array can also be walked without the count.
    EXPECT_EQ(paths[2], nullptr);
    // Frees the strings and the array, then clears both variables, which lets the next call reuse
    // them.
    free_string_array(allocator, &paths, &count);
    EXPECT_EQ(paths, nullptr);
    EXPECT_EQ(count, 0u);

    // A null suffix accepts every name; of the four files here the limit lets one through.
    ASSERT_EQ(get_directory_file_list(allocator, dir.path().c_str(), &count, &paths, nullptr, 1), 0);
    EXPECT_EQ(count, 1u);
    free_string_array(allocator, &paths, &count);

    // No match is a success with a null array, so callers must look at the count before touching
    // paths.
    ASSERT_EQ(get_directory_file_list(allocator, (dir / "void").c_str(), &count, &paths, nullptr, 0), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(paths, nullptr);

    EXPECT_EQ(get_directory_file_list(allocator, nullptr, &count, &paths, nullptr, 0), 1);
    vextest::LogCapture log;
    // The walk's exception does not leave this function: it becomes the return code 4 and a log
    // line naming the folder.
    EXPECT_EQ(get_directory_file_list(allocator, (dir / "nothing").c_str(), &count, &paths, nullptr, 0), 4);
    EXPECT_TRUE(log.Contains("get_directory_file_list(" + (dir / "nothing").string() +
                             "). Exception caught:VEX_ERROR_READ(4)"));
    // Refusal sets in partway, not at the first request, so the call has to give back what it had
    // already taken. The live block check at the end would show a leftover path.
    allocator.FailFrom(5);
    EXPECT_EQ(get_directory_file_list(allocator, dir.path().c_str(), &count, &paths, nullptr, 0), 3);
    EXPECT_EQ(paths, nullptr);
    allocator.FailNone();
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(Folders, CreateRecursive) {
    vextest::CountingAllocator allocator;
    vextest::TempDir dir;
    // The trailing slash must not lead to a folder with an empty name or to an error.
    const std::string nested = (dir / "a/b/c/").string();
    EXPECT_EQ(create_directory_recursive(allocator, nested.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_EQ(create_directory_recursive(allocator, nested.c_str()), 0);  // exists already
    EXPECT_EQ(create_directory_recursive(allocator, ""), 5);
    allocator.FailAll();
    // The folder exists by now, yet the call still needs working memory, so a refusal shows up as
    // 3 rather than as success.
    EXPECT_EQ(create_directory_recursive(allocator, nested.c_str()), 3);
    allocator.FailNone();
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(CopyFile, CopiesIntoMissingFoldersAndReportsEachSide) {
    vextest::CountingAllocator allocator;
    vextest::TempDir dir;
    // The last byte differs from the rest, so a wrong final piece would show up in the comparison.
    std::string content(5000, 'q');
    content[4999] = 'z';
    auto source = dir.Write("src.bin", content);
    vextest::LogCapture log;
    // Neither "new" nor "new/deeper" exists; the copy creates them before it opens the target.
    EXPECT_EQ(copy_file_by_path(allocator, source.c_str(), (dir / "new/deeper/dst.bin").c_str()), 0);
    EXPECT_EQ(vextest::ReadFile(dir / "new/deeper/dst.bin"), content);
    EXPECT_TRUE(log.Contains("Copying " + source.string() + " to " + (dir / "new/deeper/dst.bin").string()));

    // A source that can't be opened gives 4 and a target that can't be created gives 5. The log
    // wording is the same for both, so only the code and the path tell the sides apart.
    EXPECT_EQ(copy_file_by_path(allocator, (dir / "none").c_str(), (dir / "dst2").c_str()), 4);
    EXPECT_TRUE(log.Contains("Error opening file " + (dir / "none").string()));
    // The target's folder is a regular file: nothing can be created there.
    EXPECT_EQ(copy_file_by_path(allocator, source.c_str(), (dir / "src.bin/dst").c_str()), 5);
    EXPECT_TRUE(log.Contains("Error opening file " + (dir / "src.bin/dst").string()));
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

// The target must be replaced by a new file, not rewritten in place. A shared mapping stays tied
// to the old file: cutting 8192 bytes to 3000 would, with 4096-byte pages, leave the second page
// without backing, and reading it raises SIGBUS.
TEST(CopyFile, ReplacesTheTargetWholeSoAMappingKeepsItsBytes) {
    vextest::CountingAllocator allocator;
    vextest::TempDir dir;
    const std::string old_bytes(8192, 'o');
    const std::string new_bytes(3000, 'n');
    auto target = dir.Write("lib.so", old_bytes);
    chmod(target.c_str(), 0755);
    auto source = dir.Write("update.so", new_bytes);

    // Two pipes fix the order: the child reports on ready once its mapping exists, and compares
    // only after the parent writes to go, when the copy is done.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // If open fails, mmap fails too and the child exits with 1, so the parent still sees it.
        const int fd = open(target.c_str(), O_RDONLY);
        void* map = mmap(nullptr, old_bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
        char c = 'r';
        (void)!write(ready[1], &c, 1);
        (void)!read(go[0], &c, 1);
        // A truncated file would kill this read with SIGBUS.
        const bool same = map != MAP_FAILED && std::memcmp(map, old_bytes.data(), old_bytes.size()) == 0;
        // _exit ends the child without running destructors. Leaving the test normally would let
        // its copy of dir clean up a folder the parent still uses.
        _exit(same ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // The result is only stored here and checked after waitpid, because a failed assertion at this
    // point would leave the child waiting on its pipe.
    const int copied = copy_file_by_path(allocator, source.c_str(), target.c_str());
    ASSERT_EQ(write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(copied, 0);
    // A child killed by a signal has no exit status, so WIFEXITED has to be tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(vextest::ReadFile(target), new_bytes);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask removes the file type bits. The new file must carry the 0755 set on the old target.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // no temporary file left
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
        close(fd);
    }
}

TEST(Paths, JoinNarrowAndErase) {
    vextest::CountingAllocator allocator;
    // A separator is added only where one is needed: an empty folder gets none, or "x" would
    // become the absolute path "/x", and a trailing backslash counts as one already.
    struct {
        const char *folder, *name, *joined;
    } joins[] = {{"base", "x", "base/x"}, {"base/", "x", "base/x"}, {"", "x", "x"}, {"a\\", "x", "a\\x"}};
    for (const auto& j : joins) {
        TEString<char> out(allocator);
        path_join(j.folder, j.name, out);
        EXPECT_STREQ(out.Data(), j.joined);
    }
    struct {
        const char *path, *name;
    } names[] = {{"dir/sub/file.bin", "file.bin"}, {"file.bin", "file.bin"}, {"dir/", ""}};
    for (const auto& n : names) {
        TEString<char> out(allocator);
        EXPECT_EQ(narrow_fname(allocator, n.path, out), 0);
        // For "dir/" the name is empty, and a string without a buffer is accepted as empty here.
        EXPECT_EQ(std::string(out.Data() != nullptr ? out.Data() : ""), n.name) << n.path;
    }
    // A count of -1 erases to the end and too large a count is cut off there. Position 2 with
    // count 2 takes "r/" out of "dir/name" and leaves "diname". Position 8, the length itself, is
    // valid and erases nothing.
    struct {
        const char* text;
        int64_t position, count;
        const char* left;
    } erases[] = {{"dir/name", 0, 4, "name"}, {"dir/name", 3, -1, "dir"}, {"dir/name", 3, 100, "dir"},
                  {"dir/name", 2, 2, "diname"},  {"dir/name", 8, 1, "dir/name"}, {"dir/name", 0, -1, ""}};
    for (const auto& e : erases) {
        TEString<char> text(allocator, e.text, -1);
        TEStringErase(text, e.position, e.count);
        EXPECT_EQ(text.Length(), static_cast<int64_t>(std::strlen(e.left)));
        // Also demands a buffer when everything was erased, since EXPECT_STREQ treats null and ""
        // as different.
        EXPECT_STREQ(text.Data(), e.left);
    }
    TEString<char> text(allocator, "abc", -1);
    EXPECT_THROW(TEStringErase(text, -1, 1), VEXErrorException);
    EXPECT_THROW(TEStringErase(text, 0, -2), VEXErrorException);
    allocator.FailAll();
    TEString<char> out(allocator);
    // This helper turns the refused allocation into -1 instead of letting the exception out.
    EXPECT_EQ(narrow_fname(allocator, "a/b", out), -1);
    allocator.FailNone();
}

TEST(ReadWholeFile, FromThePositionToTheEnd) {
    vextest::CountingAllocator allocator;
    vextest::TempDir dir;
    std::string content(1000, 'x');
    content.replace(0, 10, "0123456789");
    auto path = dir.Write("f", content);
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::fseek(file, 4, SEEK_SET);
    {
        // The inner scope destroys bytes before the live block check below.
        wobl::array<char> bytes(allocator);
        ASSERT_EQ(ReadFile(file, bytes), 0);
        // Reading starts at the current position, so 1000 - 4 bytes remain, and the capacity
        // matches that exactly.
        ASSERT_EQ(bytes.size(), 996);
        EXPECT_EQ(bytes.capacity(), 996);
        EXPECT_EQ(std::string(bytes.data(), 6), "456789");
        auto view = byte_array_view(bytes);
        EXPECT_EQ(view.first, bytes.data());
        EXPECT_EQ(view.second, 996);
        // Two bytes are left. The array replaces its old content and goes back to its inline
        // storage.
        std::fseek(file, 998, SEEK_SET);
        ASSERT_EQ(ReadFile(file, bytes), 0);
        EXPECT_EQ(bytes.size(), 2);
        EXPECT_TRUE(bytes.is_inline());
        std::rewind(file);
        allocator.FailAll();
        // 1000 bytes don't fit inline, so the refused block surfaces as an exception, while the
        // stream error further down comes back as a return code.
        EXPECT_THROW(ReadFile(file, bytes), VEXErrorException);
        allocator.FailNone();
    }
    std::fclose(file);
    EXPECT_EQ(allocator.live_blocks(), 0u);

    vextest::LogCapture log;
    FILE* pipe_end = popen("true", "r");  // a pipe cannot tell its position
    wobl::array<char> bytes(allocator);
    EXPECT_EQ(ReadFile(pipe_end, bytes), 4);
    pclose(pipe_end);
    EXPECT_TRUE(log.Contains("ReadFile: ftell returned error. errno: 29 (Illegal seek)"));
}

}  // namespace
