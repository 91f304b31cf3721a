/*
 * Opens files named in UTF-16 and does their input and output through POSIX descriptors. An open
 * translates the access and mode values to flags and stores the descriptor in a FileIO, whose
 * operations share it and its kernel file position until the destructor closes it. System call
 * failures come back as result codes converted from errno.
 */
#include "oxa/system/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "oxa/rtl/conversion.h"

namespace oxa {

result_t OpenFileByMode(int32_t* fd, const u16string_t& path, uint32_t access, uint32_t mode, uint32_t) {
    *fd = -1;
    const bool read = (access & file_access::Read) != 0;
    const bool write = (access & file_access::Write) != 0;
    // With neither bit set the file is opened read only.
    int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    string_t utf8;
    const result_t converted = Utf16ToUtf8Converter::Convert(path.begin(), path.end(), utf8);
    if (Failed(converted)) return converted;
    switch (mode) {
        case file_mode::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
        case file_mode::CreateNew: flags |= O_CREAT | O_EXCL; break;
        case file_mode::OpenAlways: flags |= O_CREAT; break;
        case file_mode::OpenExisting: break;
        case file_mode::TruncateExisting: flags |= O_TRUNC; break;
        default: return result::InvalidArgument;
    }
    // The 0660 applies only when a file is created, and the umask narrows it. O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    const int opened = ::open(utf8.c_str(), flags | O_CLOEXEC, 0660);
    if (opened < 0) return ErrnoToPlatformResult(errno);
    *fd = opened;
    return result::NoError;
}

result_t OpenFileIO(const u16string_t& path, uint32_t access, uint32_t mode, RefPtr<IIO>& out) {
    RefPtr<detail::FileIO> file = NewFileIO();
    // A failure returns before out is touched, so the caller keeps what it held.
    const result_t rc = OpenFileByMode(file->descriptor(), path, access, mode);
    if (Failed(rc)) return rc;
    out.Reset(file.get());
    return rc;
}

namespace detail {

FileIO::~FileIO() {
    if (fd_ != -1) ::close(fd_);
}

// A count below size is still success, and zero for a nonzero size means end of file. On failure
// *read is not written.
result_t FileIO::Read(void* buffer, uint32_t size, int32_t* read) {
    // The count comes back as an int32_t.
    const ssize_t n = ::read(fd_, buffer, size > INT32_MAX ? INT32_MAX : size);
    if (n < 0) return ErrnoToPlatformResult(errno);
    *read = static_cast<int32_t>(n);
    return result::NoError;
}

result_t FileIO::Write(const void* data, uint32_t size, int32_t* written) {
    const ssize_t n = ::write(fd_, data, size > INT32_MAX ? INT32_MAX : size);
    if (n < 0) return ErrnoToPlatformResult(errno);
    *written = static_cast<int32_t>(n);
    return result::NoError;
}

result_t FileIO::Seek(int32_t origin, uint64_t offset, uint64_t* position) {
    int whence = 0;
    switch (origin) {
        case 0: whence = SEEK_SET; break;
        case 1: whence = SEEK_CUR; break;
        case 2: whence = SEEK_END; break;
        default: return result::InvalidArgument;
    }
    // The cast lets a negative distance travel in the unsigned offset: 2^64 - 10 with origin 1
    // moves ten bytes back.
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (at < 0) return ErrnoToPlatformResult(errno);
    if (position) *position = static_cast<uint64_t>(at);
    return result::NoError;
}

result_t FileIO::Tell(uint64_t* position) {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) return ErrnoToPlatformResult(errno);
    *position = static_cast<uint64_t>(at);
    return result::NoError;
}

result_t FileIO::GetSize(uint64_t* size) {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return ErrnoToPlatformResult(errno);
    *size = static_cast<uint64_t>(status.st_size);
    return result::NoError;
}

// Growing a file fills the new part with zero bytes, and the file position does not move.
result_t FileIO::SetSize(uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return ErrnoToPlatformResult(errno);
    return result::NoError;
}

result_t FileIO::Flush() {
    if (::fsync(fd_) != 0) return ErrnoToPlatformResult(errno);
    return result::NoError;
}

}  // namespace detail
}  // namespace oxa
