/*
 * Adds one job to the host's periodic scheduler and removes it again. The held job_ is the record
 * of what Stop has to withdraw, and the scheduler is looked up anew for each call, so the locator
 * must still offer it when Stop or the destructor runs.
 */
#include "common/scheduled_task.h"

#include <exception>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/scheduler.h"
#include "oxa/rtl/trace.h"

namespace vexsdk {
namespace {

oxa::RefPtr<oxa::IScheduler> GetScheduler(oxa::IServiceLocator* locator) {
    oxa::RefPtr<oxa::IScheduler> scheduler;
    const oxa::result_t rc = oxa::GetService(locator, scheduler);
    if (oxa::Failed(rc) || !scheduler) throw oxa::GetInterfaceException(oxa::IScheduler::iid, __FILE__, __LINE__, rc);
    return scheduler;
}

}  // namespace

ScheduledTask::~ScheduledTask() {
    try {
        Stop();
    } catch (const std::exception&) {
        // Nothing may leave a destructor: without a tracer the failure goes unwritten.
        try {
            if (!tracer_) tracer_ = oxa::GetTracer(locator_.get());
        } catch (...) {
            return;
        }
        oxa::TraceCurrentException(tracer_.get(), oxa::trace_level::Error, "Error shutting down scheduled task: ");
    }
}

oxa::result_t ScheduledTask::Start(oxa::IRunnable* job, uint32_t period_ms) {
    // Held before AddTask, so a failed add leaves job_ set and a later Stop still asks the
    // scheduler to remove it.
    job_.Reset(job);
    const oxa::result_t rc = GetScheduler(locator_.get())->AddTask(job, period_ms);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return rc;
}

void ScheduledTask::Stop() {
    if (!job_) return;
    const oxa::result_t rc = GetScheduler(locator_.get())->RemoveTask(job_.get());
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    job_.Reset();
}

}  // namespace vexsdk
