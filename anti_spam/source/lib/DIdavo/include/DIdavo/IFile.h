#pragma once

#include <stdint.h>

// The one interface through which engine code reads and writes files, whether a descriptor, a
// write buffer, a caller's memory block or a mapping. Offsets and lengths are signed 64-bit;
// whence takes the POSIX values (0 start, 1 current, 2 end). The slot order belongs to the
// contract. No implementation locks: one object belongs to one thread at a time.
class IFile {
public:
    virtual ~IFile() {}
    // 0, or the system error number (positive).
    virtual int Open(const char* path, int flags, int mode) = 0;
    virtual int Close() = 0;
    // Bytes moved, or -1.
    virtual int64_t Read(void* buffer, int64_t size) = 0;
    virtual int64_t Write(const void* bytes, int64_t size) = 0;
    // The new position, or -1.
    virtual int64_t Seek(int64_t offset, int whence) = 0;
    // Positional; the position does not move.
    virtual int64_t ReadAt(int64_t offset, void* buffer, int64_t size) = 0;
    virtual int64_t WriteAt(int64_t offset, const void* bytes, int64_t size) = 0;
    // As Seek; *address becomes the memory address of the new position when the content is in
    // memory and the position lies inside it, else null.
    virtual int64_t SeekEx(int64_t offset, int whence, void** address) = 0;
    virtual int Sync() = 0;
    virtual int Truncate(int64_t length) = 0;
    virtual bool IsOpen() = 0;
    // Exclusive advisory lock of the whole file.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    // 1 no content, 0 some, -1 cannot tell.
    virtual int IsEmpty() = 0;
    // 0, or -1 for a negative descriptor.
    virtual int AttachFd(int fd) = 0;
};
