/*
 * Shares a block of memory between processes through a named object in /dev/shm. Map does the work
 * for the three ways of opening: it opens the name, finds or sets the size, and maps the whole
 * region. Write copies into the mapping and Read hands out a view of it, both bounded by size_.
 * Close undoes everything and, for an owner, also removes the name. The free functions at the end
 * clear away left-over regions and build region names.
 */
#include "sys_api/shmem_region.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "sys_api/engine.h"
#include "sys_api/log_line.h"

namespace lantrel::sys_api {

namespace {

constexpr char kShmDirectory[] = "/dev/shm/";
constexpr char kRegionPrefix[] = "Lantrel";

// Turns the error code of Assign into an exception. A length of -1 is passed for texts that end
// with a null character.
void AssignOrThrow(TEString<char>& target, const char* text, int64_t n) {
    if (int code = target.Assign(text, n); code != 0) {
        throw VEXErrorException(code);
    }
}

// Logs the failed shm_open (errno still set) and gives the failure answer.
int ShmOpenFailed(const VEXAllocator* allocator, const TEString<char>& name) {
    // Copied first, because building the log line may change errno.
    int error = errno;
    LogLine line(allocator, kLogError);
    line << "shm_open"
         << " failed:";
    line.ErrorReport(error) << ",region name:'" << CStr(name) << "'";
    return 1;
}

}  // namespace

// Stores the base directory as an absolute path without trailing slashes. With the working
// directory "/srv", "./data/" is cut to 6 characters, and the 5 after the dot are appended, giving
// "/srv/data". The stored path stays empty for null, for an empty text, for other relative texts
// and when getcwd fails.
ShmemRegion::ShmemRegion(const VEXAllocator* allocator, const char* base_directory)
    : allocator_(allocator), name_(allocator), base_directory_(allocator) {
    if (base_directory == nullptr) {
        return;
    }
    int64_t length = static_cast<int64_t>(std::strlen(base_directory));
    // Stopping at one character keeps the root "/" from becoming empty.
    while (length > 1 && base_directory[length - 1] == '/') {
        --length;
    }
    if (length == 0) {
        return;
    }
    if (base_directory[0] == '/') {
        AssignOrThrow(base_directory_, base_directory, length);
        return;
    }
    if (base_directory[0] != '.') {
        return;  // relative without "./": not kept
    }
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
        return;
    }
    AssignOrThrow(base_directory_, cwd, -1);
    if (length == 1 || base_directory[1] == '/') {
        base_directory_.AppendOrThrow(base_directory + 1, length - 1);
    } else {
        // "../b" or ".b": the whole text under the working directory, not glued to its name.
        base_directory_.AppendOrThrow("/", 1);
        base_directory_.AppendOrThrow(base_directory, length);
    }
}

ShmemRegion::~ShmemRegion() {
    Close();
}

// Size 0 is refused before any state changes. Owner and size are set before Map, which reads size_
// to fill the new region, and Close later reads owner_ to decide whether to unlink the name.
int ShmemRegion::Create(const char* name, uint64_t size) {
    if (size == 0) {
        return 1;
    }
    owner_ = true;
    size_ = size;
    if (Map(name, Mode::kCreate) != 0) {
        return ShmOpenFailed(allocator_, name_);
    }
    return 0;
}

int ShmemRegion::Open(const char* name) {
    if (Map(name, Mode::kReadWrite) != 0) {
        return ShmOpenFailed(allocator_, name_);
    }
    return 0;
}

int ShmemRegion::OpenReadOnly(const char* name) {
    return Map(name, Mode::kReadOnly) != 0 ? 1 : 0;
}

// Shared by the three open calls. mapping_ is set as the very last step, so Mapped() is true only
// after complete success, and an object that is already mapped must be closed before it can be
// opened again.
int ShmemRegion::Map(const char* name, Mode mode) {
    if (Mapped()) {
        LogLine(allocator_, kLogError) << "shmem open: Internal buffer is busy.";
        return 1;
    }
    // A portable shm_open name starts with a single slash, so callers pass the name without it.
    AssignOrThrow(name_, "/", 1);
    name_.AppendOrThrow(name != nullptr ? name : "", -1);
    bool create = mode == Mode::kCreate;
    int flags = mode == Mode::kReadOnly ? O_RDONLY : (create ? O_RDWR | O_CREAT : O_RDWR);
    // An attempt that failed after shm_open leaves its descriptor here; it is closed before being
    // replaced.
    if (fd_ != -1) {
        ::close(fd_);
    }
    fd_ = ::shm_open(CStr(name_), flags, 0600);
    if (fd_ == -1) {
        return 1;
    }
    // From here on Close has work to do even if a later step fails: the descriptor has to be
    // closed and an owner's name unlinked.
    closed_ = false;
    if (!create) {
        struct stat status {};
        if (::fstat(fd_, &status) != 0) {
            int error = errno;
            LogLine line(allocator_, kLogError);
            line << "fstat"
                 << " failed:";
            line.ErrorReport(error) << " fd=" << fd_ << ", region name:'" << CStr(name_) << "'";
            return 1;
        }
        // A consumer takes its size from the object itself, replacing the default. It must
        // therefore open the region after the producer has sized it; mapping a length of 0 fails.
        size_ = static_cast<uint64_t>(status.st_size);
    }
    LogLine(allocator_, kLogDebug) << "shm_open: " << (create ? "producer" : "consumer") << " name='"
                                   << CStr(name_) << "'";
    // A new object has length 0. Writing size_ bytes gives it its length and makes the system
    // provide the memory now, so a shortage shows up as a failed or short write instead of a
    // SIGBUS at some later access. An existing object is not truncated: if it was longer, it keeps
    // its tail.
    if (create) {
        void* flood = VEXCalloc(allocator_, size_);
        if (flood == nullptr) {
            LogLine(allocator_, kLogError) << "EString.Resize() error. VEX_ERROR_NO_MEMORY";
            return 1;
        }
        ssize_t written = ::write(fd_, flood, size_);
        // Saved before VEXFree, which may change errno.
        int error = errno;
        VEXFree(allocator_, flood);
        if (written < 0 || static_cast<uint64_t>(written) != size_) {
            LogLine line(allocator_, kLogError);
            line << "write"
                 << " failed:";
            line.ErrorReport(error)
                << " flood buffer failed. Can't resize shared memory region with new size=" << size_;
            return 1;
        }
        if (::lseek(fd_, 0, SEEK_SET) != 0) {
            LogLine line(allocator_, kLogError);
            line << "lseek"
                 << " failed:";
            line.ErrorReport(errno) << " try move to begin of file, after write flood buffer failed.";
            return 1;
        }
    }
    // The protection has to fit the open flags: mmap refuses a writable shared mapping of a
    // descriptor opened with O_RDONLY.
    protection_ = mode == Mode::kReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    void* mapping = ::mmap(nullptr, size_, protection_, MAP_SHARED, fd_, 0);
    if (mapping == MAP_FAILED) {
        int error = errno;
        LogLine line(allocator_, kLogError);
        line << "mmap in Open failed"
             << ":";
        line.ErrorText(error) << " (" << error << ")";
        return 1;
    }
    mapping_ = mapping;
    return 0;
}

// Makes the next Close, or the destructor, unlink the name, also for an object that only opened
// the region.
int ShmemRegion::SetOwner() {
    owner_ = true;
    return 0;
}

int ShmemRegion::Write(uint64_t offset, const ByteBuffer& buffer) {
    if (!Mapped()) {
        LogLine(allocator_, kLogError) << "shmem write: region is not opened";
        return 1;
    }
    // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an
    // overflow in offset + size. With size_ 100 and offset 90, 10 bytes fit and 11 are refused;
    // offset 100 passes only with an empty buffer.
    if (offset > size_ || buffer.size > size_ - offset) {
        LogLine(allocator_, kLogError) << "shmem write: offset (" << offset << ") and buffer size ("
                                       << buffer.size << ") exceeds total size (" << size_ << ")";
        return 1;
    }
    if (buffer.size != 0) {
        std::memcpy(static_cast<uint8_t*>(mapping_) + offset, buffer.data, buffer.size);
    }
    return 0;
}

// Gives everything from the offset to the end of the region, so the size in out is a result, not a
// request. The view is valid only until Close. An offset equal to size_ gives an empty view.
int ShmemRegion::Read(uint64_t offset, ByteBuffer& out) {
    if (!Mapped()) {
        LogLine(allocator_, kLogError) << "shmem read: region is not opened";
        return 1;
    }
    if (offset > size_) {
        LogLine(allocator_, kLogError)
            << "shmem read: offset (" << offset << ") exceeds total size (" << size_ << ")";
        return 1;
    }
    out.data = static_cast<uint8_t*>(mapping_) + offset;
    out.size = size_ - offset;
    return 0;
}

// Carries on after a failed step, so that one error does not keep the others from being released,
// and reports 1 at the end. A second call, such as the destructor's after an explicit Close,
// returns at once.
int ShmemRegion::Close() {
    if (closed_) {
        return 0;
    }
    int result = 0;
    // The mapping does not depend on the descriptor, so the two can be released in this order.
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
    if (Mapped()) {
        if (::munmap(mapping_, size_) != 0) {
            int error = errno;
            LogLine line(allocator_, kLogError);
            line << "munmap failed"
                 << ":";
            line.ErrorText(error) << " (" << error << ")";
            result = 1;
        }
        mapping_ = MAP_FAILED;
    }
    if (owner_) {
        LogLine(allocator_, kLogDebug) << "shm_unlink: name='" << CStr(name_) << "'";
        // Only the name goes away: processes that have the region open or mapped keep using it,
        // while a later Create under the same name makes a new object.
        if (::shm_unlink(CStr(name_)) != 0) {
            int error = errno;
            LogLine line(allocator_, kLogError);
            line << "shm_unlink failed '" << CStr(name_) << "',error:";
            line.ErrorReport(error);
            result = 1;
        }
        // Cleared so that reopening this object as a consumer does not unlink the name again.
        owner_ = false;
    }
    closed_ = true;
    return result;
}

namespace {

// Called by nftw for each entry. Returning 0 continues the walk, while any other value stops it
// and becomes the result of nftw.
int RemoveStaleEntry(const char* path, const struct stat* status, int /*type*/, FTW* position) {
    // Only regions directly in the folder, named as ours and made by this user.
    if (position->level != 1 ||
        std::strncmp(path + position->base, kRegionPrefix, sizeof(kRegionPrefix) - 1) != 0 ||
        status->st_uid != ::getuid()) {
        return 0;
    }
    if (::remove(path) != 0) {
        int error = errno;
        char buffer[128];
        vex_log_error("RemoveFullFunc '%hs',,error:'%hs'(%d)", path,
                      strerror_r(error, buffer, sizeof(buffer)), error);
        // Restored after logging, because RemoveStaleRegions reads errno once nftw has returned.
        errno = error;
        return 1;
    }
    return 0;
}

}  // namespace

int RemoveStaleRegions() {
    errno = 0;
    // At most 64 directories are held open at once. FTW_PHYS reports symbolic links themselves
    // instead of following them out of the folder.
    if (::nftw(kShmDirectory, RemoveStaleEntry, 64, FTW_DEPTH | FTW_PHYS) != 0) {
        int error = errno;
        // ENOENT means that the folder or an entry was already gone, which is not counted as a
        // failure.
        if (error != ENOENT) {
            char buffer[128];
            vex_log_error("Shmem region deleting failed with %s(%d)",
                          strerror_r(error, buffer, sizeof(buffer)), error);
            return 1;
        }
    }
    return 0;
}

void MakeBaseRegionName(uint64_t number, TEString<char>& name) {
    // The longest name has 11 letters and the 20 digits of the largest 64-bit number; with the
    // final null character that makes exactly 32.
    if (!name.Reserve(32)) {
        vex_log_error_indication("lib/DIdavo/include/DIdavo/EString", 1200);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    char text[48];
    int n =
        std::snprintf(text, sizeof(text), "%s%llu", "LantrelBase", static_cast<unsigned long long>(number));
    if (int code = name.Assign(text, n); code != 0) {
        throw VEXErrorException(code);
    }
}

}  // namespace lantrel::sys_api
