// Semaphore sets and shared-memory regions are visible to the whole machine, so these tests run
// in a private IPC and mount namespace with a tmpfs of their own on /dev/shm.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "sys_api/semaphore.h"
#include "sys_api/shmem_region.h"
#include "sys_api/sys_factory.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace lantrel::sys_api {
namespace {

// Holds the reason for a skip: the initializer of g_private_ipc writes it and SetUp prints it. It
// must stay above g_private_ipc, because globals of one source file are initialized in order of
// definition and the lambda assigns to this string.
std::string g_refusal;

// Runs before main, while the process has one thread.
const bool g_private_ipc = [] {
    // The new namespaces hold for the calling thread and for the threads and children it starts
    // later, so doing this before main also covers the processes the tests fork.
    if (unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0) {
        g_refusal = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    // Mount propagation is made private for the whole tree first. Otherwise the tmpfs put over
    // /dev/shm could spread to the mount namespace this process came from.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
        g_refusal = std::string("mount: ") + std::strerror(errno);
        return false;
    }
    return true;
}();

// One byte over a pipe each way, for handing steps between a parent and a forked child.
class Baton {
public:
    // Must be built before fork, so that parent and child inherit the same two pipes.
    Baton() {
        if (pipe(to_child_) != 0 || pipe(to_parent_) != 0) {
            std::abort();
        }
    }
    ~Baton() {
        for (int fd : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]}) {
            close(fd);
        }
    }
    void TellParent() { Send(to_parent_[1]); }
    bool WaitForChild() { return Receive(to_parent_[0]); }
    void TellChild() { Send(to_child_[1]); }
    bool WaitForParent() { return Receive(to_child_[0]); }

private:
    // Aborts on a failed write, since the other process would otherwise sit in Receive for a byte
    // that was not sent.
    static void Send(int fd) {
        char byte = 1;
        if (write(fd, &byte, 1) != 1) {
            std::abort();
        }
    }
    // Blocks until a byte arrives. End of file or a read error gives false, which the parent's
    // side asserts on.
    static bool Receive(int fd) {
        char byte = 0;
        return read(fd, &byte, 1) == 1;
    }

    // As pipe() fills them, index 0 is the read end and index 1 the write end.
    int to_child_[2];
    int to_parent_[2];
};

// Folds both ways of ending into one number, as a shell does: the exit code, or 128 plus the
// signal, so SIGKILL (9) gives 137. A failed waitpid gives -1.
int WaitExit(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns what the command wrote to standard output, newline included. A command that cannot be
// started gives an empty string, which matches neither "600\n" nor "0\n", so the checks built on
// it fail rather than pass.
std::string RunCommand(const char* command) {
    std::string output;
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) {
        return output;
    }
    char chunk[256];
    while (size_t n = fread(chunk, 1, sizeof(chunk), pipe)) {
        output.append(chunk, n);
    }
    pclose(pipe);
    return output;
}

class IpcTest : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running, so without the private namespace no test
    // reaches the machine's own semaphores or /dev/shm.
    void SetUp() override {
        if (!g_private_ipc) {
            GTEST_SKIP() << "no private IPC namespace (" << g_refusal << ")";
        }
        key_file_ = (dir_ / "base.lock").string();
    }

    // A semaphore set for the key file, made through the factory as the real-time code does.
    SysvSemaphore* Semaphore(ISysFactory& factory) {
        IInterprocessLock* lock = nullptr;
        EXPECT_EQ(factory.CreateSemaphore(key_file_.c_str(), lock), 0);
        // The cast relies on the factory making a SysvSemaphore. The object still belongs to the
        // factory's allocator and goes back through DestroySemaphore.
        return static_cast<SysvSemaphore*>(lock);
    }

    vextest::TempDir dir_;
    std::string key_file_;
};

// The child owns the set and the region and holds the lock; the parent only opens them. The baton
// fixes the order: the child creates and locks, the parent inspects and closes its views, the
// child destroys, and the parent then checks that nothing is left.
TEST_F(IpcTest, ProducerAndConsumerShareALockAndARegion) {
    Baton baton;
    pid_t producer = fork();
    ASSERT_GE(producer, 0);
    if (producer == 0) {
        const VEXAllocator* allocator = vex_default_allocator();
        SysFactoryImpl factory(allocator);
        IInterprocessLock* lock = nullptr;
        factory.CreateSemaphore(key_file_.c_str(), lock);
        IShmemRegion* region = nullptr;
        factory.CreateShmemRegion("/var/bases", region);
        // sizeof counts the terminating zero, so the parent can compare the shared bytes as a C
        // string.
        uint8_t text[] = "shared bases";
        bool ok = lock != nullptr && lock->Create() == 0 && lock->Lock() == 0 &&
                  region->Create("feed", 4096) == 0 && region->Write(100, {text, sizeof(text)}) == 0;
        // Sent even when a step above failed, so the parent does not wait forever; the failure
        // shows later in the exit code.
        baton.TellParent();
        baton.WaitForParent();
        ok = ok && lock->Unlock() == 0;
        factory.DestroyShmemRegion(region);
        factory.DestroySemaphore(lock);
        // Leaves without unwinding, so the child does not run the fixture's teardown on its copies
        // of the parent's objects.
        _exit(ok ? 0 : 1);
    }
    ASSERT_TRUE(baton.WaitForChild());

    // Created after the fork, so it counts the parent's blocks alone. The inner scope ends before
    // the final count, so the factory and both regions are gone by then.
    vextest::CountingAllocator allocator;
    {
        SysFactoryImpl factory(allocator);
        SysvSemaphore* lock = Semaphore(factory);
        ASSERT_NE(lock, nullptr);
        ASSERT_EQ(lock->Open(), 0);
        EXPECT_EQ(lock->TryLock(), 2) << "the producer holds the lock";

        // In the listing of ipcs -s the second column is the set's id and the fourth its
        // permissions. 600 leaves the set to its owner's user.
        std::string perms =
            RunCommand(("ipcs -s | awk '$2 == " + std::to_string(lock->id()) + " { print $4 }'").c_str());
        EXPECT_EQ(perms, "600\n");

        ShmemRegion reader(allocator, "/var/bases");
        ASSERT_EQ(reader.Open("feed"), 0);
        ByteBuffer view{};
        ASSERT_EQ(reader.Read(100, view), 0);
        // A read hands out everything from the offset to the end of the region, here 4096 - 100 =
        // 3996 bytes, not just what was written.
        EXPECT_EQ(view.size, 4096u - 100);
        EXPECT_STREQ(reinterpret_cast<const char*>(view.data), "shared bases");

        ShmemRegion read_only(allocator, "/var/bases");
        ASSERT_EQ(read_only.OpenReadOnly("feed"), 0);
        ASSERT_EQ(read_only.Read(100, view), 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(view.data), "shared bases");
        reader.Close();
        read_only.Close();

        // Lets the child destroy its objects. Waiting for its exit makes sure the removal is over
        // before the checks below look for leftovers.
        baton.TellChild();
        EXPECT_EQ(WaitExit(producer), 0);

        EXPECT_EQ(lock->OpenExisting(), -1) << "the owner removed the set";
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/feed")) << "the owner unlinked the region";
        // The fifth column is the number of semaphores in a set, so this counts the one-semaphore
        // sets left in the whole namespace.
        EXPECT_EQ(RunCommand("ipcs -s | awk '$5 == 1' | wc -l"), "0\n");
        // DestroySemaphore takes a reference to an IInterprocessLock pointer, to which a
        // SysvSemaphore pointer cannot bind, hence the extra variable.
        IInterprocessLock* doomed = lock;
        factory.DestroySemaphore(doomed);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
}

// A process killed by SIGKILL runs no cleanup of its own, so the lock can come back only through
// the kernel undoing the semaphore operation at exit.
TEST_F(IpcTest, KernelReleasesTheLockOfAHolderThatDied) {
    SysFactoryImpl factory(vex_default_allocator());
    SysvSemaphore* owner = Semaphore(factory);
    ASSERT_EQ(owner->Create(), 0);

    Baton baton;
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The child opens the set through an object of its own instead of the inherited copy of
        // the owner, so it takes part as a mere user of the set.
        SysvSemaphore consumer(vex_default_allocator(), key_file_.c_str());
        bool ok = consumer.Open() == 0 && consumer.Lock() == 0;
        baton.TellParent();
        // Sleeps only while it holds the lock. If locking failed it exits with 1, and the expected
        // status of 137 is not met.
        if (ok) {
            pause();
        }
        _exit(1);
    }
    ASSERT_TRUE(baton.WaitForChild());
    EXPECT_EQ(owner->TryLock(), 2);
    kill(holder, SIGKILL);
    EXPECT_EQ(WaitExit(holder), 128 + SIGKILL);

    alarm(5);  // a lock that is never given back fails the test rather than hanging it
    EXPECT_EQ(owner->Lock(), 0);
    // Cancels the alarm, which would otherwise kill the process during a later test.
    alarm(0);
    EXPECT_EQ(owner->Unlock(), 0);
    IInterprocessLock* doomed = owner;
    factory.DestroySemaphore(doomed);
}

TEST_F(IpcTest, RemoveStaleRemovesOnlyTheSetOfItsOwnKeyFile) {
    SysFactoryImpl factory(vex_default_allocator());
    SysvSemaphore* stale = Semaphore(factory);
    ASSERT_EQ(stale->Create(), 0);
    int stale_id = stale->id();
    // Left behind: the process that made it is gone and will not remove it.
    int not_owner = 0;
    // Control returns only success or failure and delivers the value through the pointer. A
    // created set that nobody has locked reads 1.
    ASSERT_EQ(stale->Control(stale_id, GETVAL, &not_owner), 0);
    EXPECT_EQ(not_owner, 1);

    // IPC_PRIVATE makes a new set on each call, unrelated to the key file. The two differ in
    // permissions, so neither mode may be what marks a set for removal.
    int foreign_0666 = semget(IPC_PRIVATE, 1, IPC_CREAT | 0666);
    int foreign_0600 = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    ASSERT_GE(foreign_0666, 0);
    ASSERT_GE(foreign_0600, 0);

    // A fresh object that has neither created nor opened the set, so RemoveStale has only the key
    // file to find it by.
    SysvSemaphore cleaner(vex_default_allocator(), key_file_.c_str());
    vextest::LogCapture log;
    EXPECT_EQ(cleaner.RemoveStale(), 0);
    EXPECT_TRUE(log.Contains("deleting semaphore with semid=" + std::to_string(stale_id)));
    EXPECT_EQ(semctl(stale_id, 0, GETVAL), -1);
    EXPECT_GE(semctl(foreign_0666, 0, GETVAL), 0) << "another program's set stays";
    EXPECT_GE(semctl(foreign_0600, 0, GETVAL), 0) << "another key's set stays";
    // System V sets outlive their process's use of them. Left in place, these one-semaphore sets
    // would also upset the ipcs count in the producer and consumer test.
    semctl(foreign_0666, 0, IPC_RMID);
    semctl(foreign_0600, 0, IPC_RMID);
    IInterprocessLock* doomed = stale;
    factory.DestroySemaphore(doomed);
}

TEST_F(IpcTest, RegionWritesAndReadsStayInsideTheRegion) {
    vextest::CountingAllocator allocator;
    {
        ShmemRegion region(allocator, "/var/bases");
        vextest::LogCapture log;
        // A size of zero is refused without a log line and before anything appears in /dev/shm.
        EXPECT_EQ(region.Create("feed", 0), 1);
        EXPECT_TRUE(log.texts().empty());
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/feed"));

        ASSERT_EQ(region.Create("feed", 4096), 0);
        EXPECT_TRUE(std::filesystem::exists("/dev/shm/feed"));
        uint8_t bytes[97] = {};
        // The largest write that fits: 4000 + 96 = 4096. One byte more ends at 4097 and must be
        // refused.
        EXPECT_EQ(region.Write(4000, {bytes, 96}), 0);
        log.Clear();
        EXPECT_EQ(region.Write(4000, {bytes, 97}), 1);
        ASSERT_EQ(log.texts().size(), 1u);
        EXPECT_EQ(log.texts()[0],
                  "shmem write: offset (4000) and buffer size (97) exceeds total size (4096)");
        // In 64 bits UINT64_MAX + 2 wraps to 1, which a plain check of the sum against 4096 would
        // let through.
        EXPECT_EQ(region.Write(UINT64_MAX, {bytes, 2}), 1) << "no wrap-around past the end";

        ByteBuffer view{bytes, 1};
        // An offset equal to the size is still valid and yields an empty view. The view starts
        // with size 1, so the 0 below shows that Read set it.
        EXPECT_EQ(region.Read(4096, view), 0);
        EXPECT_EQ(view.size, 0u);
        log.Clear();
        EXPECT_EQ(region.Read(4097, view), 1);
        EXPECT_EQ(log.texts(),
                  std::vector<std::string>{"shmem read: offset (4097) exceeds total size (4096)"});

        log.Clear();
        // The object still holds the region it created, and it must be closed before it can open
        // another.
        EXPECT_EQ(region.Open("feed"), 1);
        EXPECT_TRUE(log.Contains("shmem open: Internal buffer is busy."));

        // Closing the creator's object also unlinks the name. A second Close is harmless and
        // returns 0, while a write after it is refused.
        EXPECT_EQ(region.Close(), 0);
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/feed"));
        EXPECT_EQ(region.Close(), 0);
        EXPECT_EQ(region.Write(0, {bytes, 1}), 1);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << allocator.LeakReport();
}

TEST_F(IpcTest, OpeningAMissingRegionFails) {
    ShmemRegion region(vex_default_allocator(), "/var/bases");
    vextest::LogCapture log;
    // The read-only open stays silent about a missing region, whereas Open logs the system error.
    // The order matters, as the log is checked for emptiness in between.
    EXPECT_EQ(region.OpenReadOnly("absent"), 1);
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(region.Open("absent"), 1);
    EXPECT_TRUE(log.Contains("shm_open failed:No such file or directory(2),region name:'/absent'"));
}

TEST_F(IpcTest, RemoveStaleRegionsRemovesOnlyOurOwnTopLevelRegions) {
    std::filesystem::create_directory("/dev/shm/sub");
    // On Linux a shared-memory region is a file in /dev/shm, so plain files serve here. The first
    // has the prefix, the second has it only in mid-name, and the third has it but lies in a
    // subdirectory.
    for (const char* path : {"/dev/shm/LantrelBase7", "/dev/shm/OtherLantrel", "/dev/shm/sub/LantrelBase8"}) {
        FILE* file = fopen(path, "w");
        ASSERT_NE(file, nullptr) << path;
        fclose(file);
    }
    EXPECT_EQ(RemoveStaleRegions(), 0);
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/LantrelBase7"));
    EXPECT_TRUE(std::filesystem::exists("/dev/shm/OtherLantrel"));
    EXPECT_TRUE(std::filesystem::exists("/dev/shm/sub/LantrelBase8"));
}

}  // namespace
}  // namespace lantrel::sys_api
