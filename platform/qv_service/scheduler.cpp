#include "scheduler.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "oxa/rtl/trace.h"

namespace qv_service {

struct Scheduler::Job {
    oxa::RefPtr<oxa::IRunnable> runnable;
    std::chrono::milliseconds period;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;

    void Loop() {
        std::unique_lock<std::mutex> lock(mutex);
        auto next = std::chrono::steady_clock::now() + period;
        while (!wake.wait_until(lock, next, [this] { return stop; })) {
            lock.unlock();
            try {
                runnable->Run();
            } catch (...) {
                // A job's failure is the job's own; the next period runs it again.
            }
            lock.lock();
            next = std::max(next + period, std::chrono::steady_clock::now());
        }
    }
};

namespace {

void Trace(oxa::ITracer* tracer, const char* text, uint32_t period = 0, bool with_period = false) {
    oxa::TraceRecord record(tracer, oxa::trace_level::Debug);
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    stream << text;
    if (with_period) stream << ", period " << period << " ms";
}

}  // namespace

Scheduler::~Scheduler() { Stop(); }

oxa::result_t Scheduler::AddTask(oxa::IRunnable* job, uint32_t period_ms) {
    if (!job) return oxa::result::InvalidArgument;
    auto entry = std::make_shared<Job>();
    entry->runnable.Reset(job);
    entry->period = std::chrono::milliseconds(period_ms);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return oxa::result::InvalidState;
        try {
            entry->thread = std::thread([entry] { entry->Loop(); });
        } catch (const std::system_error&) {
            return oxa::result::InsufficientResources;
        }
        jobs_.push_back(entry);
    }
    Trace(tracer_.get(), "scheduler: job added", period_ms, true);
    return oxa::result::NoError;
}

void Scheduler::Finish(const std::shared_ptr<Job>& job) {
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->stop = true;
    }
    job->wake.notify_all();
    // From the job's own run, the thread ends by itself once that run returns.
    if (job->thread.get_id() == std::this_thread::get_id()) {
        job->thread.detach();
    } else {
        job->thread.join();
    }
}

oxa::result_t Scheduler::RemoveTask(oxa::IRunnable* job) {
    std::shared_ptr<Job> found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            if ((*it)->runnable.get() == job) {
                found = *it;
                jobs_.erase(it);
                break;
            }
        }
    }
    if (!found) return oxa::result::NotFound;
    Finish(found);
    Trace(tracer_.get(), "scheduler: job removed");
    return oxa::result::NoError;
}

void Scheduler::Stop() {
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        jobs.swap(jobs_);
    }
    for (const auto& job : jobs) Finish(job);
}

}  // namespace qv_service
