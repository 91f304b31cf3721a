#pragma once

// The host's thread-pool factory, as the modules ask their service locator for it, with its
// pools and task handles.

#include <cstdint>

#include "oxa/rtl/object.h"

namespace host {

#pragma pack(push, 1)
// Four 32-bit numbers and a byte; the second number is the pool's thread count.
struct ThreadPoolSettings {
    int32_t reserved0;
    int32_t threads;
    int32_t reserved2;
    int32_t reserved3;
    uint8_t flag;
};
#pragma pack(pop)

// What a poster keeps of one posted task.
struct ITaskHandle : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x5b1d6a3e;
    using base_interface = oxa::IObject;

    // 0 once the task has run or was cancelled.
    virtual oxa::result_t Wait() = 0;
    // 0 once done, 0x80000221 when the time passes first.
    virtual oxa::result_t TimedWait(uint32_t milliseconds) = 0;
    // A task not yet started never runs; a running one runs to its end.
    virtual oxa::result_t Cancel() = 0;

protected:
    ~ITaskHandle() = default;
};

struct IThreadPool : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x2f8c41d7;
    using base_interface = oxa::IObject;

    // Runs the task on one of the pool's threads; `handle` may be null.
    virtual oxa::result_t Post(oxa::IRunnable* task, ITaskHandle** handle) = 0;
    // Cancels what is queued, waits for what runs, and refuses further posts.
    virtual oxa::result_t Finish() = 0;

protected:
    ~IThreadPool() = default;
};

struct IThreadPoolFactory : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xfe5341d4;
    using base_interface = oxa::IObject;

    virtual oxa::result_t CreatePool(const ThreadPoolSettings* settings, uint32_t reserved, IThreadPool** pool) = 0;

protected:
    ~IThreadPoolFactory() = default;
};

}  // namespace host
