/*
 * Lets processes that share a folder see each other's state through one small file per process,
 * named by pid and holding a number. FolderBackupController writes its file in WriteState and
 * deletes it in Release; CheckOtherInstances reads them all to find an instance that is still
 * starting or one that died without recording kStopped. BackupGuard serialises this work with a
 * write lock on a lock file. Methods that take the guard first check that the folder exists,
 * because building a guard would create it.
 */
#include "backup_controller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/host_info.h"
#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"

namespace vexsdk {
namespace {

constexpr oxa::result_t kOpenFailed = static_cast<oxa::result_t>(0x8000004B);
constexpr oxa::result_t kAlreadyStarted = static_cast<oxa::result_t>(0xA0100001);
constexpr int64_t kTicksPerSecond = 10000000;
// Added to Unix time in ticks, this gives ticks since 1601: an mtime of 1 second becomes 10000000
// + 116444736000000000 = 116444736010000000.
constexpr int64_t kTicks1601To1970 = 116444736000000000;

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

[[noreturn]] void ThrowErrno(int error) {
    throw boost::system::system_error(error, boost::system::generic_category());
}

// Whole file, write lock; F_OFD_* ties the lock to this descriptor's open file description.
int SetLock(int fd, short type, int command) {
    // Zeroed start and length mean the whole file, and the F_OFD_* commands require l_pid to be 0.
    // A wait cut short by a signal is started again.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int rc;
    do {
        rc = ::fcntl(fd, command, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Picks the file to lock: "/data/b" and "/data/b/" both give "/data/b/vexsdk.lock" when that is a
// folder, while a path to an ordinary file is locked itself.
std::string LockFilePath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // The backup folder was removed since it was set: bring the folder back rather than leave a
        // file where it belongs.
        if (errno != ENOENT)
            return path;
        CreateDirectory(path);
    } else if (!S_ISDIR(st.st_mode)) {
        return path;
    }
    return path + (!path.empty() && path.back() == '/' ? "" : "/") + "vexsdk.lock";
}

}  // namespace

BackupGuard::BackupGuard(const std::string& path) : path_(LockFilePath(path)) {
    // Appending never truncates a lock file another process holds.
    const int create = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (create < 0) {
        throw oxa::ResultCodeException(__FILE__, __LINE__, kOpenFailed)
            << ("failed to open/create file in BackupGuard ctor " + path_).c_str();
    }
    ::close(create);
    // Opened a second time without O_CREAT, for reading and writing; a write lock needs a
    // descriptor open for writing.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        ThrowErrno(errno);
}

BackupGuard::~BackupGuard() {
    Unlock();
    if (fd_ >= 0)
        ::close(fd_);
}

// Blocks until the current holder lets go. Each guard has its own open file description, so guards
// exclude each other even within one process, and a thread that locks a second guard on the same
// folder while holding one waits for itself forever.
void BackupGuard::Lock() {
    if (SetLock(fd_, F_WRLCK, F_OFD_SETLKW) != 0)
        ThrowErrno(errno);
    locked_ = true;
}

void BackupGuard::Unlock() noexcept {
    if (!locked_)
        return;
    SetLock(fd_, F_UNLCK, F_OFD_SETLK);
    locked_ = false;
}

FolderBackupController::FolderBackupController(std::string folder, int64_t pid)
    : folder_(std::move(folder)), pid_(pid) {}

FolderBackupController::~FolderBackupController() {
    try {
        Release();
    } catch (const std::exception&) {
        // The owner releases first where a failure can be reported; nothing may leave here.
    }
}

void FolderBackupController::Release() {
    if (released_)
        return;
    // Set before the work, so if the guard throws, the destructor does not try again.
    released_ = true;
    if (!FolderExists())
        return;
    BackupGuard guard(folder_);
    guard.Lock();
    RemovePidFile(pid_);
}

void FolderBackupController::WriteState(int32_t state) {
    if (!FolderExists())
        return;
    BackupGuard guard(folder_);
    guard.Lock();
    // Truncating and writing under the guard keeps CheckOtherInstances, which reads under it too,
    // from seeing an empty file. If the file can't be opened, the state goes unrecorded and the
    // caller is not told.
    const int fd = ::open(PidFilePath(pid_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    const std::string text = std::to_string(state);
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Throws if a live process is recorded as kStarting; otherwise returns true if a dead process left
// a state other than kStopped. The process's own file is not excluded, so this must run before it
// records kStarting, or it would find itself.
bool FolderBackupController::CheckOtherInstances() {
    if (!FolderExists())
        return false;
    BackupGuard guard(folder_);
    guard.Lock();
    std::vector<PidFileRecord> records = ReadPidFiles();
    std::stable_sort(records.begin(), records.end(),
                     [](const PidFileRecord& a, const PidFileRecord& b) { return a.modified < b.modified; });
    for (const PidFileRecord& record : records) {
        if (record.state == static_cast<int32_t>(InstanceState::kStarting) &&
            qv_sdk::IsProcessAlive(static_cast<pid_t>(record.pid))) {
            throw oxa::ResultCodeException(__FILE__, __LINE__, kAlreadyStarted)
                << "VEX SDK bases directory used by another instance";
        }
    }
    return std::any_of(records.rbegin(), records.rend(), [](const PidFileRecord& record) {
        return record.state != static_cast<int32_t>(InstanceState::kStopped) &&
               !qv_sdk::IsProcessAlive(static_cast<pid_t>(record.pid));
    });
}

void FolderBackupController::RemoveDeadInstances() {
    // The files are read without the guard, which is acceptable because RemoveDeadPidFiles probes
    // each process again once it holds the lock.
    RemoveDeadPidFiles(ReadPidFiles());
}

// Takes no lock itself, since CheckOtherInstances calls it with the guard held. A missing or
// unreadable folder gives an empty list, and files that don't fit are skipped.
std::vector<PidFileRecord> FolderBackupController::ReadPidFiles() const {
    std::vector<PidFileRecord> records;
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return records;
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr)
        return records;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pid") != 0)
            continue;
        const std::string path = folder_ + "/" + name;
        // lstat does not follow links, so a symbolic link named like a pid file is passed over
        // along with folders.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // "1234.pid" gives 1234; "x.pid" and a bare ".pid" give 0 and are dropped by the check
        // below.
        const long pid = std::strtol(name.c_str(), nullptr, 10);
        // A negative number would name a process group to the liveness probe.
        if (pid <= 0)
            continue;
        FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr)
            continue;
        int state = 0;
        const bool read = std::fscanf(file, "%d", &state) == 1;
        std::fclose(file);
        // An empty or non-numeric file is skipped, as is one that vanished after it was read.
        if (!read || ::stat(path.c_str(), &st) != 0)
            continue;
        records.push_back(
            {pid, state, static_cast<int64_t>(st.st_mtime) * kTicksPerSecond + kTicks1601To1970});
    }
    ::closedir(dir);
    return records;
}

void FolderBackupController::RemoveDeadPidFiles(const std::vector<PidFileRecord>& records) const {
    if (!FolderExists())
        return;
    BackupGuard guard(folder_);
    guard.Lock();
    for (const PidFileRecord& record : records) {
        if (!qv_sdk::IsProcessAlive(static_cast<pid_t>(record.pid)))
            RemovePidFile(record.pid);
    }
}

// The callers hold the guard already; taking another here would deadlock. A file that is already
// gone is no error.
void FolderBackupController::RemovePidFile(int64_t pid) const {
    ::unlink(PidFilePath(pid).c_str());
}

bool FolderBackupController::FolderExists() const {
    return IsDirectory(folder_);
}

std::string FolderBackupController::PidFilePath(int64_t pid) const {
    return folder_ + (!folder_.empty() && folder_.back() == '/' ? "" : "/") + std::to_string(pid) + ".pid";
}

}  // namespace vexsdk
