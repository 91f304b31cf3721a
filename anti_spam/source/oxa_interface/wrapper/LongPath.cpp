/*
 * Runs file operations on paths longer than the system accepts in one call. LongPath walks such a
 * path directory by directory and leaves a directory handle with a short remaining name, which the
 * *at system calls take together. The UTF-16 functions convert to UTF-8 first and go through
 * WithPreparedPath, while OpenFileAt takes narrow text directly. Failures come back as result
 * codes, and nothing here throws.
 */
#include "LongPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "Utf16Conversion.h"
#include "oxa_engine_rt/wrapper_edition.h"

namespace vex_engine {
namespace {

constexpr size_t kWindow = 4096;

oxa::result_t FromErrno() noexcept { return oxa::PlatformResultFromErrno(errno); }

// Separates descriptors this class opened from -1, meaning none, and AT_FDCWD, a marker for the
// current directory that must not be closed.
bool IsOwnedDir(int32_t dir) noexcept { return dir != -1 && dir != AT_FDCWD; }

// Converts, prepares and hands (dir, name) to `call`; the handle and the temporary are released
// on every way out.
template <typename Call>
oxa::result_t WithPreparedPath(const char16_t* first, const char16_t* last, Call&& call) noexcept {
    oxa::string_t utf8;
    const oxa::result_t converted = AppendUtf16AsUtf8(first, last, utf8);
    if (converted != oxa::result::NoError)
        return converted;
    LongPath path;
    const oxa::result_t opened = path.Open(utf8.c_str());
    if (opened != oxa::result::NoError)
        return opened;
    return call(path.dir(), path.name());
}

// A null text gives a null end, so the caller gets an empty range and no null is dereferenced.
const char16_t* TextEnd(const char16_t* text) noexcept {
    const char16_t* end = text;
    while (end != nullptr && *end != 0)
        ++end;
    return end;
}

// The status of (dir, name) without following a final symbolic link.
oxa::result_t StatAt(const char16_t* first, const char16_t* last, struct stat& status) noexcept {
    return WithPreparedPath(first, last, [&](int32_t dir, const char* name) {
        return fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 ? oxa::result::NoError : FromErrno();
    });
}

}  // namespace

// Leaves either the caller's text, which must then outlive this object, or a private buffer with
// the tail of the path. For 5000 bytes with the last slash of the first window at index 4090, the
// first 4090 bytes are opened as a directory, 4091 are consumed, and the remaining 909 become the
// name.
oxa::result_t LongPath::Open(const char* path) noexcept {
    Close();
    dir_ = AT_FDCWD;
    const size_t n = std::strlen(path);
    if (n < kWindow) {
        text_ = path;
        return oxa::result::NoError;
    }
    buffer_ = new (std::nothrow) char[kWindow];
    if (buffer_ == nullptr)
        return oxa::result::OutOfMemory;
    size_t consumed = 0;
    while (n - consumed >= kWindow) {
        std::memcpy(buffer_, path + consumed, kWindow);
        size_t slash = kWindow;
        // Looks back for the last slash in the window. If there is none, a single name fills the
        // whole window, and the result is FileNotFound.
        while (slash > 0 && buffer_[slash - 1] != '/')
            --slash;
        oxa::result_t failure = oxa::result::FileNotFound;
        if (slash > 0) {
            buffer_[slash - 1] = 0;
            // The walked directories must not leak into a child process.
            const int next = openat(dir_, buffer_, O_RDONLY | O_CLOEXEC);
            if (next >= 0) {
                // The previous directory can be closed only now, because the open above was
                // relative to it.
                if (IsOwnedDir(dir_))
                    close(dir_);
                dir_ = next;
                consumed += slash;
                continue;
            }
            failure = FromErrno();
        }
        delete[] buffer_;
        buffer_ = nullptr;
        return failure;
    }
    // The loop ends with at most 4095 bytes left, so the tail and its terminator fit the buffer.
    std::memcpy(buffer_, path + consumed, n - consumed + 1);
    text_ = nullptr;
    return oxa::result::NoError;
}

void LongPath::Close() noexcept {
    if (IsOwnedDir(dir_))
        close(dir_);
    dir_ = -1;
    delete[] buffer_;
    buffer_ = nullptr;
    text_ = nullptr;
}

oxa::result_t OpenFileAt(int32_t& descriptor, const char* path, int flags, unsigned mode) noexcept {
    // The caller's descriptor stays untouched until the new file is open, so a failure keeps the
    // old one usable.
    int opened = -1;
    {
        LongPath prepared;
        const oxa::result_t result = prepared.Open(path);
        if (result != oxa::result::NoError)
            return result;
        opened = openat(prepared.dir(), prepared.name(), flags, mode);
        // The result is computed from errno before the prepared path is destroyed, so closing its
        // directory cannot change the reported error.
        if (opened < 0)
            return FromErrno();
    }
    if (descriptor != -1) {
        const int old = descriptor;
        descriptor = -1;
        close(old);
    }
    descriptor = opened;
    return oxa::result::NoError;
}

oxa::result_t RemoveFile(const char16_t* path) noexcept {
    return WithPreparedPath(path, TextEnd(path), [](int32_t dir, const char* name) {
        // With flag 0 a directory is refused, and a final symbolic link is removed itself, not its
        // target.
        return unlinkat(dir, name, 0) == 0 ? oxa::result::NoError : FromErrno();
    });
}

oxa::result_t GetRegularFileSize(const char16_t* path, uint64_t& size) noexcept {
    struct stat status{};
    const oxa::result_t result = StatAt(path, TextEnd(path), status);
    if (result != oxa::result::NoError)
        return result;
    // Since links are not followed, a link to a regular file also gives FileNotFound. The size is
    // written only on success.
    if (!S_ISREG(status.st_mode))
        return oxa::result::FileNotFound;
    size = static_cast<uint64_t>(status.st_size);
    return oxa::result::NoError;
}

// Three outcomes share one number: 0 for a regular file, 1 for anything else that exists,
// including a symbolic link, and otherwise the error code. Testing for nonzero therefore also
// catches a missing file.
int32_t IsNotRegularFile(const oxa::u16string_t& path) noexcept {
    struct stat status{};
    const oxa::result_t result = StatAt(path.c_str(), path.c_str() + path.size(), status);
    if (result != oxa::result::NoError)
        return static_cast<int32_t>(result);
    return S_ISREG(status.st_mode) ? 0 : 1;
}

}  // namespace vex_engine
