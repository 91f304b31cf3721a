/*
 * Implements the file operations directly on a POSIX descriptor, fd_, where -1 means none is open.
 * O_EXCL in the open flags has a second effect here: Open takes an exclusive flock and Close drops
 * it, with flags_ carrying that choice between them. Open reports failure as a positive errno
 * value, unlike the other calls, which use -1.
 */
#include "DIdavo/SimpleFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DIdavo/vex_log.h"

SimpleFile::~SimpleFile() { SimpleFile::Close(); }

int SimpleFile::Open(const char* path, int flags, int mode) {
    // This must run before flags_ is overwritten, because Close reads the old flags to decide on
    // unlocking.
    SimpleFile::Close();
    flags_ = flags;
    int fd = open(path, flags, mode);
    if (fd < 0) return errno;
    fd_ = fd;
    if (flags & O_EXCL) flock(fd_, LOCK_EX);
    return 0;
}

int SimpleFile::Close() {
    if (fd_ == -1) return 0;
    if (flags_ & O_EXCL) flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
    return 0;
}

int64_t SimpleFile::Read(void* buffer, int64_t size) {
    auto* out = static_cast<char*>(buffer);
    int64_t done = 0;
    bool saw_end = false;
    while (done < size) {
        ssize_t n = read(fd_, out + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            // The first zero-byte read is tried once more, and the second ends the loop. A result
            // below size therefore means the end was reached; an error gives -1 even after some
            // bytes were read.
            if (saw_end) break;
            saw_end = true;
            continue;
        }
        done += n;
    }
    return done;
}

int64_t SimpleFile::Write(const void* bytes, int64_t size) {
    if (size == 0) return 0;
    const auto* in = static_cast<const char*>(bytes);
    int64_t done = 0;
    while (done < size) {
        ssize_t n = write(fd_, in + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first, since the calls below may change it.
            int error = errno;
            vex_log_error("Error during file writing. Details: (%hs) (errno=%d)", strerror(error), error);
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

int64_t SimpleFile::Seek(int64_t offset, int whence) { return lseek(fd_, offset, whence); }

int64_t SimpleFile::ReadAt(int64_t offset, void* buffer, int64_t size) {
    // A single call that leaves the file position alone and may return fewer bytes than asked.
    return pread(fd_, buffer, static_cast<size_t>(size), offset);
}

int64_t SimpleFile::WriteAt(int64_t offset, const void* bytes, int64_t size) {
    return pwrite(fd_, bytes, static_cast<size_t>(size), offset);
}

int64_t SimpleFile::SeekEx(int64_t offset, int whence, void** address) {
    if (address != nullptr) *address = nullptr;
    return lseek(fd_, offset, whence);
}

int SimpleFile::Sync() { return fsync(fd_); }

int SimpleFile::Truncate(int64_t length) { return ftruncate(fd_, length); }

void SimpleFile::Lock() { flock(fd_, LOCK_EX); }

void SimpleFile::Unlock() { flock(fd_, LOCK_UN); }

int SimpleFile::IsEmpty() {
    if (fd_ == -1) return 1;
    struct stat st;
    if (fstat(fd_, &st) != 0) return -1;
    return st.st_size == 0 ? 1 : 0;
}

int SimpleFile::AttachFd(int fd) {
    if (fd < 0) return -1;
    // From here on the object owns the descriptor and Close will close it.
    fd_ = fd;
    return 0;
}

void SimpleFile::MoveFrom(SimpleFile& other) {
    SimpleFile::Close();
    fd_ = other.fd_;
    // Only one object may own the descriptor, or it would be closed twice.
    other.fd_ = -1;
}
