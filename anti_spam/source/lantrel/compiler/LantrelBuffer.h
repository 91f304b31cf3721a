#pragma once

// The in-memory file a compiled micro-update storage is written into, and the two steps that
// create a storage on it and take its bytes out.

#include <cstdint>

#include "DIdavo/IFile.h"
#include "lantrel/LantrelText.h"

struct fstorage;

namespace lantrel {

class LantrelBuffer : public IFile {
public:
    explicit LantrelBuffer(const VEXAllocator* allocator) : bytes_(MakeArray<uint8_t>(allocator)) {}

    int Open(const char* path, int flags, int mode) override;
    int Close() override { return 0; }
    int64_t Read(void* buffer, int64_t size) override;
    // Grows with zero bytes up to the position; 0 when growing fails.
    int64_t Write(const void* bytes, int64_t size) override;
    // Origins 0, 1 and 2; -1 for any other, or for a position before the start.
    int64_t Seek(int64_t offset, int whence) override;
    int64_t ReadAt(int64_t offset, void* buffer, int64_t size) override;
    int64_t WriteAt(int64_t offset, const void* bytes, int64_t size) override;
    int64_t SeekEx(int64_t offset, int whence, void** address) override;
    int Sync() override { return 0; }
    // 1, or 0 when growing fails; the position becomes the length.
    int Truncate(int64_t length) override;
    bool IsOpen() override { return true; }
    void Lock() override {}
    void Unlock() override {}
    int IsEmpty() override { return bytes_.empty() ? 1 : 0; }
    int AttachFd(int) override { return 0; }

    const uint8_t* GetData() const { return bytes_.data(); }
    uint64_t GetSize() const { return bytes_.size(); }
    int open_flags() const { return open_flags_; }

private:
    // False when memory runs out; never throws.
    bool PutAt(uint64_t offset, const void* bytes, uint64_t size);

    Array<uint8_t> bytes_;
    uint64_t position_ = 0;
    int open_flags_ = 0;
};

// The bytes of one compiled storage (none for an empty result), valid while its buffer lives.
struct CompiledUpdate {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t timestamp = 0;  // the newest operation stamp of the compiled queue
};

// A storage connected for writing to the buffer, or null ("Error during fstorage create", or the
// connect failure) on failure.
fstorage* CreateFStorageFromBuf(const VEXAllocator* allocator, LantrelBuffer* buffer);

// Writes the storage out into the buffer: 0 (count 0 for a storage without sections), 1 on failure.
int ToCompilerBase(fstorage* storage, LantrelBuffer* buffer, uint64_t timestamp, CompiledUpdate* result);

}  // namespace lantrel
