#pragma once

#include "DIdavo/IFile.h"
#include "DIdavo/VEXAllocator.h"

// A caller's fixed memory block seen as a file. The block is not owned and never grows; reads and
// writes stop at its end, and a position before its start is refused.
class MemBuffer : public IFile {
public:
    MemBuffer(const VEXAllocator* allocator, void* data, int64_t size)
        : allocator_(allocator), data_(static_cast<char*>(data)), size_(size) {}

    int Open(const char*, int flags, int) override {
        flags_ = flags;
        return 0;
    }
    int Close() override { return 0; }
    int64_t Read(void* buffer, int64_t size) override;
    int64_t Write(const void* bytes, int64_t size) override;
    int64_t Seek(int64_t offset, int whence) override;
    int64_t ReadAt(int64_t, void*, int64_t) override { return -1; }
    int64_t WriteAt(int64_t, const void*, int64_t) override { return -1; }
    int64_t SeekEx(int64_t offset, int whence, void** address) override;
    int Sync() override { return 1; }
    // A length beyond the block changes nothing (0); otherwise the rest is zeroed (1).
    int Truncate(int64_t length) override;
    bool IsOpen() override { return data_ != nullptr; }
    void Lock() override {}
    void Unlock() override {}
    int IsEmpty() override { return data_ == nullptr || size_ == 0 ? 1 : 0; }
    int AttachFd(int) override { return 0; }

private:
    int64_t Available(int64_t wanted) const;

    [[maybe_unused]] const VEXAllocator* allocator_;
    char* data_;
    int64_t position_ = 0;
    int64_t size_;
    int flags_ = 0;
};
