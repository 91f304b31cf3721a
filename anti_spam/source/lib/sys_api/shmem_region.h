#pragma once

#include <sys/mman.h>

#include "DIdavo/EString.h"
#include "sys_api/log_line.h"
#include "sys_api/sys_api.h"

struct VEXAllocator;

namespace lantrel::sys_api {

// A named POSIX shared-memory region with bounded reads and writes. The producer creates and owns
// it (and unlinks the name on close); consumers open it.
class ShmemRegion : public IShmemRegion {
public:
    static constexpr uint64_t kDefaultSize = 0xA00000;

    ShmemRegion(const VEXAllocator* allocator, const char* base_directory);
    ~ShmemRegion() override;

    int Create(const char* name, uint64_t size) override;
    int Open(const char* name) override;
    int OpenReadOnly(const char* name) override;
    int SetOwner() override;
    int Write(uint64_t offset, const ByteBuffer& buffer) override;
    int Read(uint64_t offset, ByteBuffer& out) override;
    int Close() override;

    const char* base_directory() const { return CStr(base_directory_); }
    const char* name() const { return CStr(name_); }
    uint64_t size() const { return size_; }

private:
    enum class Mode { kCreate, kReadWrite, kReadOnly };
    int Map(const char* name, Mode mode);
    bool Mapped() const { return mapping_ != MAP_FAILED; }

    const VEXAllocator* allocator_;
    TEString<char> name_;
    TEString<char> base_directory_;
    int fd_ = -1;
    void* mapping_ = MAP_FAILED;
    uint64_t size_ = kDefaultSize;
    int protection_ = 0;
    bool owner_ = false;
    bool closed_ = true;
};

// Removes the regions that earlier processes of this user left in /dev/shm. 0 or 1.
int RemoveStaleRegions();

// "LantrelBase" followed by the number.
void MakeBaseRegionName(uint64_t number, TEString<char>& name);

}  // namespace lantrel::sys_api
