#pragma once

#include "DIdavo/EString.h"
#include "sys_api/sys_api.h"

struct VEXAllocator;

namespace lantrel::sys_api {

// A System V semaphore set of one semaphore, used as a binary lock between a producer that
// creates (and owns) it and consumers that open it. Keyed by ftok(key file, 2); mode 0600.
class SysvSemaphore : public IInterprocessLock {
public:
    SysvSemaphore(const VEXAllocator* allocator, const char* key_file);
    ~SysvSemaphore() override;

    int Lock() override;
    int TryLock() override;
    int Unlock() override;
    int Interrupt() override;
    int Create() override;
    int Open() override;
    int SetOwner() override;
    int RemoveStale() override;
    int OpenExisting() override;
    int CreateNew() override;
    int Control(int id, int operation, int* value) override;

    int id() const { return id_; }

private:
    int Acquire(int flags);

    const VEXAllocator* allocator_;
    TEString<char> key_file_;
    int id_ = -1;
    bool owner_ = false;
};

}  // namespace lantrel::sys_api
