#pragma once

#include <stddef.h>

#include <functional>

#include "DIdavo/IFile.h"
#include "DIdavo/VEXAllocator.h"

// A fixed write buffer in front of another IFile. Small writes collect in the buffer; anything
// that moves the inner file's position or reads it flushes first. A failed flush keeps the bytes.
class BufferedFile : public IFile {
public:
    using Deleter = std::function<void(IFile*)>;

    // Throws std::bad_alloc when the buffer cannot be allocated and std::logic_error for a null
    // inner file. The deleter receives the inner file when this one dies.
    BufferedFile(const VEXAllocator* allocator, size_t buffer_size, IFile* inner, Deleter deleter);
    ~BufferedFile() override;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    int Open(const char* path, int flags, int mode) override { return inner_->Open(path, flags, mode); }
    // Flushes first; a failed flush returns -1 and leaves the inner file open.
    int Close() override;
    int64_t Read(void* buffer, int64_t size) override;
    int64_t Write(const void* bytes, int64_t size) override;
    // A query of the current position (0, whence 1) counts the buffered bytes without flushing.
    int64_t Seek(int64_t offset, int whence) override;
    int64_t ReadAt(int64_t offset, void* buffer, int64_t size) override;
    int64_t WriteAt(int64_t offset, const void* bytes, int64_t size) override;
    int64_t SeekEx(int64_t offset, int whence, void** address) override;
    int Sync() override;
    int Truncate(int64_t length) override;
    bool IsOpen() override { return inner_->IsOpen(); }
    void Lock() override { inner_->Lock(); }
    void Unlock() override { inner_->Unlock(); }
    int IsEmpty() override;
    int AttachFd(int fd) override;

    size_t Buffered() const { return count_; }

private:
    bool Flush();
    // Open and flushed: what every forwarding operation needs first.
    bool Ready() { return inner_->IsOpen() && Flush(); }

    Deleter deleter_;
    IFile* inner_;
    const VEXAllocator* allocator_;
    char* buffer_;
    size_t capacity_;
    size_t count_ = 0;
};
