#pragma once

// The bases lock and the instance files that let several processes share one bases folder: one
// process at a time changes the shared state, and a process that died while it held the bases
// makes the next start restore them from the backup.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_parts.h"

namespace vexsdk {

// One use of "vexsdk.lock". The lock is an open-file-description lock on the guard's own
// descriptor: guards exclude each other across threads of one process as across processes, and
// closing some other descriptor of the file does not drop it.
class BackupGuard {
public:
    // A directory (or a link to one) gets "vexsdk.lock" inside it; another existing file is the lock
    // file itself; a missing path is created as a directory first. The lock is not taken yet.
    explicit BackupGuard(const std::string& path);
    ~BackupGuard();
    BackupGuard(const BackupGuard&) = delete;
    BackupGuard& operator=(const BackupGuard&) = delete;

    // Waits as long as needed; a failure throws boost::system::system_error with the errno.
    void Lock();
    void Unlock() noexcept;
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    bool locked_ = false;
    std::string path_;
};

enum class InstanceState : int32_t { kStarting = 0, kRunning = 1, kStopped = 2 };

struct PidFileRecord {
    int64_t pid = 0;
    int32_t state = 0;
    // 100-nanosecond ticks since 1601-01-01.
    int64_t modified = 0;
};

class FolderBackupController final : public BackupController {
public:
    FolderBackupController(std::string folder, int64_t pid);
    ~FolderBackupController() override;

    void Release() override;
    void WriteState(int32_t state) override;
    bool CheckOtherInstances() override;
    void RemoveDeadInstances() override;

    std::vector<PidFileRecord> ReadPidFiles() const;
    void RemoveDeadPidFiles(const std::vector<PidFileRecord>& records) const;
    void RemovePidFile(int64_t pid) const;

private:
    bool FolderExists() const;
    std::string PidFilePath(int64_t pid) const;

    std::string folder_;
    int64_t pid_;
    bool released_ = false;
};

}  // namespace vexsdk
