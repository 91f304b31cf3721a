/*
 * Guards a resource shared between processes with one System V semaphore, whose value is 1 when
 * free and 0 when held. The kernel finds the set by a key that ftok derives from the key file, so
 * processes naming the same file meet at the same set. Create or Open must succeed before Lock,
 * TryLock or Unlock, because these work on the stored id_. An object marked as owner removes the
 * set for everybody in its destructor.
 */
#include "sys_api/semaphore.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "sys_api/engine.h"
#include "sys_api/log_line.h"

namespace lantrel::sys_api {

namespace {

// Only the calling user may take or reset the lock.
constexpr int kSetMode = 0600;
// Mixed into the ftok key: processes that use different values here would get different sets and
// no longer exclude each other.
constexpr int kProjectId = 2;

// The fourth argument of semctl; glibc leaves its declaration to the caller.
union SemArgument {
    int val;
    semid_ds* buf;
    unsigned short* array;
    seminfo* info;
};

}  // namespace

SysvSemaphore::SysvSemaphore(const VEXAllocator* allocator, const char* key_file)
    : allocator_(allocator), key_file_(allocator, key_file, -1) {}

SysvSemaphore::~SysvSemaphore() {
    if (owner_) {
        LogLine(allocator_, kLogNotice) << "Destroy semaphores,file=" << CStr(key_file_);
        int unused = 0;
        Control(id_, IPC_RMID, &unused);
        id_ = -1;
    }
}

// Returns the id without storing it; Create does that. Without IPC_EXCL, a set that already exists
// under the key is taken over rather than refused. Ownership is claimed before any step can fail;
// after a failed Create the destructor passes -1 to Control, which only logs.
int SysvSemaphore::CreateNew() {
    owner_ = true;
    key_t key = ::ftok(CStr(key_file_), kProjectId);
    if (key == -1) {
        LogFailure(allocator_, "\"ftok\"", errno);
        return -1;
    }
    int id = ::semget(key, 1, IPC_CREAT | kSetMode);
    if (id == -1) {
        LogFailure(allocator_, "\"semget: create\"", errno);
        return -1;
    }
    LogLine(allocator_, kLogDebug) << "semget: create new,semid=" << id
                                   << ",key=" << static_cast<int32_t>(key) << ",file=" << CStr(key_file_);
    return id;
}

int SysvSemaphore::OpenExisting() {
    // ftok reads the file's inode and device, so the file must exist, and one that was deleted and
    // made anew can give another key.
    key_t key = ::ftok(CStr(key_file_), kProjectId);
    if (key == -1) {
        LogFailure(allocator_, "\"ftok\"", errno);
        return -1;
    }
    int id = ::semget(key, 1, kSetMode);
    if (id == -1) {
        int error = errno;
        // ENOENT means that no set has this key, as before the producer's Create. The caller gets
        // -1 either way; only the log text differs.
        if (error == ENOENT) {
            LogLine(allocator_, kLogDebug) << "semget: not exist";
        } else {
            LogLine line(allocator_, kLogDebug);
            line << "semget: open failed: ";
            line.ErrorReport(error);
        }
        return -1;
    }
    LogLine(allocator_, kLogDebug) << "semget: open existing,semid=" << id
                                   << ",key=" << static_cast<int32_t>(key) << ",file=" << CStr(key_file_);
    return id;
}

int SysvSemaphore::Create() {
    id_ = CreateNew();
    if (id_ == -1) {
        return 1;
    }
    // Linux starts a new semaphore at 0, which would read as held, and a reused set may hold any
    // earlier value. Setting 1 makes the lock free in both cases.
    int free_value = 1;
    return Control(id_, SETVAL, &free_value);
}

int SysvSemaphore::Open() {
    id_ = OpenExisting();
    return id_ == -1 ? 1 : 0;
}

// The value is input for SETVAL, where null stands for 0, and output for GETVAL. An id of -1 is
// logged but answered with 0, so a result of 0 does not prove that the operation ran.
int SysvSemaphore::Control(int id, int operation, int* value) {
    if (id == -1) {
        LogLine(allocator_, kLogNotice) << "SemCtl operation on not initialized semaphore";
        return 0;
    }
    int result;
    SemArgument argument{};
    if (operation == SETVAL) {
        argument.val = value != nullptr ? *value : 0;
        result = ::semctl(id, 0, SETVAL, argument);
    } else {
        result = ::semctl(id, 0, operation, argument);
        if (operation == GETVAL && result != -1 && value != nullptr) {
            *value = result;
        }
    }
    if (result == -1) {
        int error = errno;
        LogLine line(allocator_, kLogError);
        line << "semctl failed, error:";
        line.ErrorReport(error) << ",semid=" << id << ",opcode=" << operation
                                << ",val=" << (value != nullptr ? *value : 0);
        return 1;
    }
    return 0;
}

int SysvSemaphore::Acquire(int flags) {
    // SEM_UNDO: the kernel gives the lock back when its holder dies holding it.
    sembuf operation{0, -1, static_cast<short>(flags | SEM_UNDO)};
    if (::semop(id_, &operation, 1) == 0) {
        return 0;
    }
    int error = errno;
    // semop gives EAGAIN only under IPC_NOWAIT, so 2 (busy) can come from TryLock but not from
    // Lock.
    if (error == EAGAIN) {
        LogLine(allocator_, kLogFlood) << "semop: timeout";
        return 2;
    }
    LogFailure(allocator_, "\"semop: acquire\"", error);
    return 1;
}

int SysvSemaphore::Lock() {
    return Acquire(0);
}

int SysvSemaphore::TryLock() {
    return Acquire(IPC_NOWAIT);
}

// Does not check who holds the lock. SETVAL also clears the pending SEM_UNDO adjustments, so the
// exit of a former holder does not add another 1 later. Two calls in a row leave the value at 1,
// not 2.
int SysvSemaphore::Unlock() {
    // A binary lock: releasing sets it free rather than adding one.
    int free_value = 1;
    return Control(id_, SETVAL, &free_value);
}

// Has no effect on a process blocked in Lock; the answer is a plain failure.
int SysvSemaphore::Interrupt() {
    return 1;
}

int SysvSemaphore::SetOwner() {
    owner_ = true;
    return 0;
}

int SysvSemaphore::RemoveStale() {
    seminfo info{};
    SemArgument argument{};
    argument.info = &info;
    // SEM_INFO returns the highest used index of the kernel's semaphore table. The loop below
    // therefore walks table indexes, not set ids.
    int highest = ::semctl(0, 0, SEM_INFO, argument);
    if (highest == -1) {
        int error = errno;
        LogLine line(allocator_, kLogError);
        line << "semctl SEM_INFO failed, error:";
        line.ErrorReport(error);
        return 1;
    }
    // Only the set of this key file: other programs' sets and other instances' are not ours.
    key_t own_key = ::ftok(CStr(key_file_), kProjectId);
    if (own_key == -1) {
        LogFailure(allocator_, "\"ftok\"", errno);
        return 1;
    }
    uid_t user = ::getuid();
    for (int index = 0; index <= highest; ++index) {
        semid_ds status{};
        argument.buf = &status;
        // SEM_STAT takes an index and returns the id of the set in that slot. Unused slots and
        // sets this user may not read give -1 and are skipped.
        int id = ::semctl(index, 0, SEM_STAT, argument);
        if (id < 0) {
            continue;
        }
        if (status.sem_perm.__key != own_key || status.sem_perm.uid != user ||
            (status.sem_perm.mode & 0777) != kSetMode) {
            continue;
        }
        // This lock only takes the values 0 and 1, so a set with another value is left alone, as
        // is one whose value can't be read (-1).
        int value = ::semctl(id, 0, GETVAL, SemArgument{});
        if (value != 0 && value != 1) {
            continue;
        }
        LogLine(allocator_, kLogDebug) << "deleting semaphore with semid=" << id;
        if (::semctl(id, 0, IPC_RMID, SemArgument{}) == -1) {
            LogLine(allocator_, kLogDebug) << "deleting failed";
        }
    }
    return 0;
}

}  // namespace lantrel::sys_api
