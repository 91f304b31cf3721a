/*
 * Tests the two parts of sharing a backup folder between processes: the guard that locks a file in
 * it, and the controller that keeps one "<pid>.pid" file per instance. Real child processes supply
 * live and dead pids, and a forked probe reads the lock as another process sees it. Each test
 * works in a temporary folder of its own. The controller tests write pid files by hand, then check
 * what is decided from them and which files are left.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "backup_controller.h"
#include "oxa/rtl/exceptions.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vexsdk::BackupGuard;
using vexsdk::FolderBackupController;

// A child process that lives until Reap, so its pid is real and not reused meanwhile.
class Child {
public:
    // The child blocks reading a pipe to which nothing is ever written. It closes its own copy of
    // the write end first, since otherwise the read could never see end of file when the parent
    // closes the other.
    Child() {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            char byte;
            // Returns 0 once the parent's end is closed, which also happens if the parent dies, so
            // the child does not outlive the test run. It then leaves by _exit, which skips the
            // exit handlers and buffers inherited from the parent.
            [[maybe_unused]] ssize_t n = ::read(fds[0], &byte, 1);
            ::_exit(0);
        }
        ::close(fds[0]);
        release_ = fds[1];
    }
    ~Child() { Reap(); }
    // The pid stays reserved only while the caller keeps a zombie; a reaped child is simply gone.
    void Reap() {
        // Makes a second call harmless: a test may reap early, and the destructor calls this
        // again. The pid is kept, so a dead child's file can still be named.
        if (release_ < 0)
            return;
        ::close(release_);
        release_ = -1;
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// The lock type another process sees on the file, through a description of its own.
short LockSeenByChild(const std::string& path) {
    // The answer travels in the exit status: 1 for a write lock held elsewhere, 0 for none.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        // Zeroed, so start and length 0 cover the whole file, and l_pid is 0 as the F_OFD_
        // commands require.
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        // The call tests a write lock without taking it. If another description holds a
        // conflicting lock, probe is overwritten with that lock; if not, its type becomes F_UNLCK.
        if (fd < 0 || ::fcntl(fd, F_OFD_GETLK, &probe) != 0)
            ::_exit(100);
        ::_exit(probe.l_type == F_WRLCK ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? F_WRLCK : F_UNLCK;
}

TEST(BackupGuardTest, LockFileIsInsideTheFolderHoweverItIsNamed) {
    vextest::TempDir temp;
    fs::create_directory(temp / "backup");
    fs::create_directory_symlink(temp / "backup", temp / "link");
    const std::string expected = (temp / "backup" / "vexsdk.lock").string();
    // With and without the trailing slash the same path must come out, with a single separator.
    for (const std::string& given : {(temp / "backup").string(), (temp / "backup").string() + "/"}) {
        EXPECT_EQ(BackupGuard(given).path(), expected) << given;
    }
    // The link is kept in the path and not resolved, yet it leads to the same file in the real
    // folder.
    EXPECT_EQ(BackupGuard((temp / "link").string()).path(), (temp / "link" / "vexsdk.lock").string());
    // The guards above were temporaries and are gone by now, so the lock file outlives them.
    EXPECT_TRUE(fs::is_regular_file(expected));

    // A folder removed since it was set comes back as a folder, not as a file in its place.
    fs::remove_all(temp / "backup");
    BackupGuard guard((temp / "backup").string());
    EXPECT_TRUE(fs::is_directory(temp / "backup"));
    EXPECT_TRUE(fs::is_regular_file(expected));
}

TEST(BackupGuardTest, ExcludesOtherThreadsAndSurvivesOtherDescriptorsClosing) {
    vextest::TempDir temp;
    const std::string folder = temp.path().string();
    BackupGuard first(folder);
    first.Lock();

    std::atomic<bool> acquired{false};
    std::thread other([&] {
        BackupGuard second(folder);
        second.Lock();
        acquired = true;
    });
    // Gives the second thread time to reach Lock and block there; if the lock did not exclude
    // threads, the flag would be set by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(acquired.load()) << "a second thread took the lock while the first held it";

    // A plain close of the lock file anywhere in the process must not drop the lock.
    ::close(::open(first.path().c_str(), O_RDONLY));
    // Classic POSIX record locks belong to the process and vanish when it closes any descriptor of
    // the file. This passes only if the lock is tied to its own open description.
    EXPECT_EQ(LockSeenByChild(first.path()), F_WRLCK);

    first.Unlock();
    other.join();
    EXPECT_TRUE(acquired.load());
    // The second guard never called Unlock, so its destruction must have released the lock.
    EXPECT_EQ(LockSeenByChild(first.path()), F_UNLCK);
}

class InstanceFilesTest : public ::testing::Test {
protected:
    std::string folder() const { return temp_.path().string(); }
    void WritePid(pid_t pid, const std::string& state) const {
        temp_.Write(std::to_string(pid) + ".pid", state);
    }
    bool Exists(const std::string& name) const { return fs::exists(temp_ / name); }

    // Must stay declared before controller_, whose initializer calls folder() and so needs the
    // directory to exist.
    vextest::TempDir temp_;
    FolderBackupController controller_{folder(), ::getpid()};
};

TEST_F(InstanceFilesTest, OtherInstancesDecideRestoreOrRefusal) {
    enum class Expect { kNoRestore, kRestore, kRefused };
    // A live instance in state 0 is refused and one in state 1 needs nothing. A dead one in state
    // 0 or 1 asks for a restore, and in state 2 it does not.
    const struct {
        bool alive;
        const char* state;
        Expect expect;
    } cases[] = {
        {true, "0", Expect::kRefused},  {true, "1", Expect::kNoRestore},  {false, "1", Expect::kRestore},
        {false, "0", Expect::kRestore}, {false, "2", Expect::kNoRestore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.alive ? "live " : "dead ") + c.state);
        Child child;
        if (!c.alive)
            child.Reap();
        WritePid(child.pid(), c.state);
        if (c.expect == Expect::kRefused) {
            try {
                controller_.CheckOtherInstances();
                ADD_FAILURE() << "no refusal";
            } catch (const oxa::ResultCodeException& e) {
                EXPECT_EQ(static_cast<uint32_t>(e.code), 0xA0100001u);
            }
        } else {
            EXPECT_EQ(controller_.CheckOtherInstances(), c.expect == Expect::kRestore);
        }
        controller_.RemoveDeadInstances();
        // Only the files of dead processes are removed, whatever state they hold.
        EXPECT_EQ(Exists(std::to_string(child.pid()) + ".pid"), c.alive);
        // A live child's file is still there and would influence the next row.
        fs::remove(temp_ / (std::to_string(child.pid()) + ".pid"));
    }
}

TEST_F(InstanceFilesTest, PidFileNamesAreReadByTheirLeadingNumber) {
    // Four of the five entries must be passed over: a name without a number, pid 0, contents that
    // are no state, and a directory. "12x.pid" counts as pid 12.
    temp_.Write("abc.pid", "1");
    temp_.Write("0.pid", "1");
    temp_.Write("12x.pid", "2");
    temp_.Write("13.pid", "not a state");
    fs::create_directory(temp_ / "14.pid");
    const auto records = controller_.ReadPidFiles();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pid, 12);
    EXPECT_EQ(records[0].state, 2);
    EXPECT_FALSE(controller_.CheckOtherInstances());
}

TEST_F(InstanceFilesTest, OwnFileHoldsTheBareStateUntilRelease) {
    const std::string own = std::to_string(::getpid()) + ".pid";
    controller_.WriteState(0);
    // The second write must replace the first: the file holds "1", not "01", and no line end.
    controller_.WriteState(1);
    EXPECT_EQ(vextest::ReadFile(temp_ / own), "1");
    controller_.Release();
    EXPECT_FALSE(Exists(own));
}

TEST(InstanceFilesMissingFolderTest, EveryOperationDoesNothing) {
    vextest::TempDir temp;
    FolderBackupController controller((temp / "gone").string(), ::getpid());
    // Unlike the guard, which makes a missing folder again, the controller must not create it; the
    // last check confirms that.
    controller.WriteState(1);
    EXPECT_FALSE(controller.CheckOtherInstances());
    EXPECT_TRUE(controller.ReadPidFiles().empty());
    controller.Release();
    EXPECT_FALSE(fs::exists(temp / "gone"));
}

}  // namespace
