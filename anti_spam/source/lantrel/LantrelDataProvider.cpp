/*
 * Publishes compiled bases as files in a working directory that one instance at a time may own.
 * Init builds the paths and takes an exclusive lock, which the open lock_fd_ holds until
 * destruction. OnCompileComplete then sends each update through WriteDataToFile, which fills a
 * temporary file and renames it over the published one. Failures inside travel as exceptions, and
 * both public calls turn them into a logged message and the answer 1.
 */
#include "lantrel/LantrelDataProvider.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"

namespace lantrel {
namespace {

// Call this only from inside a catch block: the bare throw raises the current exception again to
// find its type, and without one the process would terminate. The exception's own code reaches the
// log only.
int CaughtInPublisher(const char* operation) {
    try {
        throw;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: vex exception caught:%hs(%d)", operation, e.what(), e.code);
    } catch (const std::exception& e) {
        vex_log_error("%hs: std exception caught:%hs", operation, e.what());
    } catch (...) {
        vex_log_error("%hs: unknown exception caught", operation);
    }
    return 1;
}

// One write may take fewer bytes than asked: if 4 of 10 are taken, the next turn offers the other
// 6. An interrupted call is repeated, and a size of zero succeeds without a write.
bool WriteAll(int fd, const uint8_t* bytes, uint64_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

LantrelDataProvider::LantrelDataProvider(const VEXAllocator* allocator)
    : allocator_(allocator),
      working_dir_(MakeText(allocator)),
      white_path_(MakeText(allocator)),
      white_temporary_(MakeText(allocator)),
      black_path_(MakeText(allocator)),
      black_temporary_(MakeText(allocator)),
      lock_path_(MakeText(allocator)) {}

LantrelDataProvider::~LantrelDataProvider() {
    if (lock_fd_ >= 0) close(lock_fd_);
    if (!paths_built_) return;
    // The results are ignored: a base that was never published simply has no file to remove.
    for (const Text* path : {&lock_path_, &white_path_, &white_temporary_, &black_path_, &black_temporary_})
        unlink(path->c_str());
}

int LantrelDataProvider::Init(const char* working_dir) {
    try {
        if (working_dir == nullptr) throw VEXErrorException(3);
        working_dir_ = working_dir;
        // For "/data" this gives "/data/positive.base" and "/data/positive.base.tmp". Both names
        // share a directory because rename cannot move a file between file systems.
        white_path_ = AppendPathName(allocator_, working_dir_, "positive.base");
        white_temporary_ = white_path_ + ".tmp";
        black_path_ = AppendPathName(allocator_, working_dir_, "negative.base");
        black_temporary_ = black_path_ + ".tmp";
        lock_path_ = AppendPathName(allocator_, working_dir_, "lantrel.lock");
        // The lock belongs to the open file, not to the process, so a program started with an
        // inherited descriptor would keep it held; O_CLOEXEC prevents that.
        const int fd = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            vex_log_error("%hs can't open file:%s(%hs)", "Init", lock_path_.c_str(), strerror(errno));
            throw VEXErrorException(5);
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved first, since close and the logging may change errno.
            const int error = errno;
            close(fd);
            vex_log_error("%hs can't get exclusive lock on file:%s(%hs). Possibly other instance of lantrel is running",
                          "Init", lock_path_.c_str(), strerror(error));
            throw VEXErrorException(5);
        }
        lock_fd_ = fd;
        // Only the lock's holder removes the files: those of a running instance stay.
        paths_built_ = true;
        return 0;
    } catch (...) {
        return CaughtInPublisher("Init");
    }
}

int LantrelDataProvider::OnCompileComplete(const CompiledUpdate& white, const CompiledUpdate& black) {
    try {
        if (white.size != 0) WriteDataToFile(white, white_path_, white_temporary_);
        if (black.size != 0) WriteDataToFile(black, black_path_, black_temporary_);
        return 0;
    } catch (...) {
        return CaughtInPublisher("OnCompileComplete");
    }
}

void LantrelDataProvider::WriteDataToFile(const CompiledUpdate& update, const Text& path, const Text& temporary) {
    uint8_t stamp[8];
    // Shifting makes the byte order independent of the machine: 0x0102 is stored as 02 01 and six
    // zero bytes.
    for (int i = 0; i < 8; ++i) stamp[i] = static_cast<uint8_t>(update.timestamp >> (8 * i));
    // O_TRUNC discards what an interrupted run may have left under the temporary name.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        vex_log_error("%hs. Can't create file %s(%hs)", "WriteDataToFile", temporary.c_str(), strerror(errno));
        throw VEXErrorException(4);
    }
    // Synced before the rename, so that the published name never points at a partial file.
    const bool written = WriteAll(fd, stamp, sizeof stamp) && WriteAll(fd, update.data, update.size) && fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when writing has
    // failed.
    if (close(fd) != 0 || !written) {
        vex_log_error("%hs. Can't write file %s(%hs)", "WriteDataToFile", temporary.c_str(), strerror(errno));
        unlink(temporary.c_str());
        throw VEXErrorException(4);
    }
    // The rename swaps the name in one step: a reader opens either the old base or the new one,
    // and a reader with the old file open keeps its contents.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        vex_log_error("%hs. Can't rename file from %s to %s(%hs)", "WriteDataToFile", temporary.c_str(), path.c_str(),
                      strerror(error));
        throw VEXErrorException(4);
    }
    unlink(temporary.c_str());
    vex_log_debug("%hs:new base with timestamp=%llu published to %s", "WriteDataToFile",
                  static_cast<unsigned long long>(update.timestamp), path.c_str());
}

}  // namespace lantrel
