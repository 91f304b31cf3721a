/*
 * Writes a byte string to a file in one call and reports whether it reached the disk.
 */
#include "SyncedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

SyncedWrite WriteFileSynced(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return SyncedWrite::cannotOpen;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    const bool synced = written == bytes.size() && ::fsync(fd) == 0;
    // The close is a statement of its own so that a short write or failed sync cannot skip it and
    // leak the descriptor.
    const bool closed = ::close(fd) == 0;
    return synced && closed ? SyncedWrite::written : SyncedWrite::failed;
}
