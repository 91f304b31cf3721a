#pragma once

// Periodic jobs, one thread each, so that a long run of one job never delays another. The first
// run comes one period after AddTask, and runs of one job never overlap.

#include <memory>
#include <mutex>
#include <vector>

#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/scheduler.h"

namespace qv_service {

class Scheduler : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::IScheduler {
public:
    using Interfaces = oxa::Interfaces<oxa::IScheduler>;
    struct Job;

    explicit Scheduler(oxa::ITracer* tracer) : tracer_(tracer) {}
    ~Scheduler();

    oxa::result_t ReservedSlot3() override { return oxa::result::NotImplemented; }
    // InvalidState after Stop.
    oxa::result_t AddTask(oxa::IRunnable* job, uint32_t period_ms) override;
    oxa::result_t ReservedSlot5() override { return oxa::result::NotImplemented; }
    oxa::result_t ReservedSlot6() override { return oxa::result::NotImplemented; }
    // Waits for a run in progress, except when called from that run's own thread. NotFound for a
    // job the scheduler does not hold.
    oxa::result_t RemoveTask(oxa::IRunnable* job) override;

    // No run starts after it; waits for the runs in progress and for the threads of jobs that
    // stopped from their own runs.
    void Stop();

private:
    static void Finish(const std::shared_ptr<Job>& job);
    // Under mutex_, as the job leaves jobs_.
    void Withdraw(const std::shared_ptr<Job>& job);
    // Joins the jobs that stopped from their own runs: those whose thread has ended, or all of
    // them but the calling thread's own.
    void JoinRetired(bool all);

    oxa::RefPtr<oxa::ITracer> tracer_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::shared_ptr<Job>> jobs_;
    std::vector<std::shared_ptr<Job>> retired_;
};

}  // namespace qv_service
