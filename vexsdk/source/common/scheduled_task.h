#pragma once

// One periodic job of an SDK component, handed to the host's scheduler and withdrawn again; the
// job is withdrawn when the owner goes. Used by one thread at a time; the job runs on the
// scheduler's thread and carries its own synchronisation.

#include <cstdint>

#include "oxa/rtl/object.h"

namespace vexsdk {

class ScheduledTask : oxa::NonCopyable {
public:
    explicit ScheduledTask(oxa::IServiceLocator* locator) : locator_(locator) {}
    // Stop; a failure is traced at level 300 as "Error shutting down scheduled task: " and the
    // description, never thrown.
    ~ScheduledTask();

    // Holds the job (an earlier one is let go without being withdrawn: callers Stop first) and
    // adds it. Throws oxa::GetInterfaceException without a scheduler, and
    // oxa::CheckResultFailedException with the scheduler's code (the job stays held).
    oxa::result_t Start(oxa::IRunnable* job, uint32_t period_ms);
    // Without a job, asks nothing of the locator. A failed RemoveTask throws and keeps the job.
    void Stop();

private:
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<oxa::IAllocator> allocator_;
    oxa::RefPtr<oxa::ITracer> tracer_;
    oxa::RefPtr<oxa::IRunnable> job_;
};

}  // namespace vexsdk
