#pragma once

// The host's scheduler of periodic jobs.

#include <cstdint>

#include "oxa/rtl/object.h"

namespace oxa {

struct IScheduler : IObject {
    static constexpr iid_t iid = 0xccd50778;
    using base_interface = IObject;

    virtual result_t ReservedSlot3() = 0;
    // Runs job->Run() about once per period on a scheduler thread; the scheduler keeps a reference.
    virtual result_t AddTask(IRunnable* job, uint32_t period_ms) = 0;
    virtual result_t ReservedSlot5() = 0;
    virtual result_t ReservedSlot6() = 0;
    // No run starts after it returns.
    virtual result_t RemoveTask(IRunnable* job) = 0;

protected:
    ~IScheduler() = default;
};

}  // namespace oxa
