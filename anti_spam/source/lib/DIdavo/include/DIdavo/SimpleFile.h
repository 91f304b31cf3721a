#pragma once

#include "DIdavo/IFile.h"

// A POSIX descriptor. Opening with O_EXCL also takes an exclusive advisory lock, held until close.
class SimpleFile : public IFile {
public:
    SimpleFile() = default;
    ~SimpleFile() override;
    SimpleFile(const SimpleFile&) = delete;
    SimpleFile& operator=(const SimpleFile&) = delete;

    int Open(const char* path, int flags, int mode) override;
    int Close() override;
    // Loops until done; a second read of 0 in a row ends it early.
    int64_t Read(void* buffer, int64_t size) override;
    // Loops until done; a failure is logged at error level.
    int64_t Write(const void* bytes, int64_t size) override;
    int64_t Seek(int64_t offset, int whence) override;
    int64_t ReadAt(int64_t offset, void* buffer, int64_t size) override;
    int64_t WriteAt(int64_t offset, const void* bytes, int64_t size) override;
    int64_t SeekEx(int64_t offset, int whence, void** address) override;
    int Sync() override;
    int Truncate(int64_t length) override;
    bool IsOpen() override { return fd_ != -1; }
    void Lock() override;
    void Unlock() override;
    int IsEmpty() override;
    // Takes the descriptor over; one already open is not closed first.
    int AttachFd(int fd) override;

    // Closes the own descriptor and takes the other's.
    void MoveFrom(SimpleFile& other);

    int Descriptor() const { return fd_; }
    int Flags() const { return flags_; }

protected:
    int fd_ = -1;
    int flags_ = 0;
};
