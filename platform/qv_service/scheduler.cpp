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
    bool done = false;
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
        lock.unlock();
        // Let go here, not in whoever drops the last Job, so that a caller seeing its object's
        // references fall knows this thread is done with it.
        runnable.Reset();
        lock.lock();
        done = true;
    }

    bool Done() {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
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
    JoinRetired(false);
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
    if (job->thread.get_id() != std::this_thread::get_id()) job->thread.join();
}

void Scheduler::Withdraw(const std::shared_ptr<Job>& job) {
    // From the job's own run the thread cannot be joined yet: it ends once that run returns and
    // is joined later, so that no thread of ours outlives Stop (nor the library's code). It is
    // kept in the same step as it leaves jobs_, so a Stop in between cannot miss it.
    if (job->thread.get_id() == std::this_thread::get_id()) retired_.push_back(job);
}

void Scheduler::JoinRetired(bool all) {
    std::vector<std::shared_ptr<Job>> joining;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            const bool own = (*it)->thread.get_id() == std::this_thread::get_id();
            if (!own && (all || (*it)->Done())) {
                joining.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& job : joining) job->thread.join();
}

oxa::result_t Scheduler::RemoveTask(oxa::IRunnable* job) {
    JoinRetired(false);
    std::shared_ptr<Job> found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            if ((*it)->runnable.get() == job) {
                found = *it;
                Withdraw(found);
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
        for (const auto& job : jobs_) Withdraw(job);
        jobs.swap(jobs_);
    }
    for (const auto& job : jobs) Finish(job);
    JoinRetired(true);
    // Stopped from a job's own run: that thread is all that is left, and only it can end itself.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& job : retired_) job->thread.detach();
    retired_.clear();
}

}  // namespace qv_service
