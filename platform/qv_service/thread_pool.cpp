/*
 * Runs reference-counted tasks on threads that start when no idle one is left for a task and end
 * after a spell without work. AddTask puts a task in queue_, a Worker moves it to running_, runs
 * it and releases it, and the wait calls watch both containers until it is gone. One mutex guards
 * the settings, containers and counters, but tasks run and are released with it unlocked. work_
 * wakes workers, done_ wakes waiters.
 */
#include "thread_pool.h"

#include <algorithm>
#include <chrono>

#include "oxa/rtl/trace.h"

namespace qv_service {
namespace {

constexpr int kThreadsField = 1;
constexpr int kQueueField = 6;
constexpr int kIdleField = 7;

uint64_t IdOf(oxa::IRunnable* task) { return reinterpret_cast<uintptr_t>(task); }

}  // namespace

PoolCore::PoolCore(oxa::ITracer* tracer) : tracer_(tracer) {
    settings_.fields[kThreadsField] = 16;
    settings_.fields[kQueueField] = UINT32_MAX;
    settings_.fields[kIdleField] = 1000;
}

PoolCore::~PoolCore() { Shutdown(); }

oxa::result_t PoolCore::GetSettings(qv_sdk::ThreadPoolServiceSettings* out) {
    if (!out) return oxa::result::InvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    *out = settings_;
    return oxa::result::NoError;
}

// A thread limit of 0 is refused, as a queued task might then never find a thread. New values do
// not stop existing threads; they count from the next AddTask or idle wait.
oxa::result_t PoolCore::SetSettings(const qv_sdk::ThreadPoolServiceSettings* settings) {
    if (!settings || settings->fields[kThreadsField] == 0) return oxa::result::InvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = *settings;
    return oxa::result::NoError;
}

oxa::result_t PoolCore::AddTask(oxa::IRunnable* task) {
    if (!task) return oxa::result::InvalidArgument;
    std::unique_lock<std::mutex> lock(mutex_);
    // Must come before the stopping_ check: it may drop the lock, and Shutdown can run in that
    // gap.
    JoinExited(lock);
    if (stopping_) return oxa::result::InvalidState;
    if (queue_.size() >= settings_.fields[kQueueField]) {
        const uint32_t limit = settings_.fields[kQueueField];
        lock.unlock();
        oxa::TraceRecord record(tracer_.get(), oxa::trace_level::Debug);
        if (record.active()) {
            oxa::TextFormatStream stream(record);
            stream << "thread pool: task refused, queue full (limit " << limit << ")";
        }
        return oxa::result::InsufficientResources;
    }
    // Queued tasks already have a claim on the idle threads. With 2 idle and 1 queued no thread is
    // added; with 2 idle and 2 queued one is.
    if (queue_.size() >= idle_ && threads_.size() < settings_.fields[kThreadsField]) {
        try {
            // The list node comes first so that Worker has a stable iterator to its own handle.
            // Worker then blocks on the mutex until the handle is assigned.
            threads_.emplace_back();
            auto self = std::prev(threads_.end());
            *self = std::thread([this, self] { Worker(self); });
        } catch (const std::system_error&) {
            threads_.pop_back();
            if (threads_.empty()) return oxa::result::InsufficientResources;
        }
    }
    task->AddRef();
    queue_.push_back(task);
    work_.notify_one();
    return oxa::result::NoError;
}

void PoolCore::Worker(std::list<std::thread>::iterator self) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        const auto idle = std::chrono::milliseconds(settings_.fields[kIdleField]);
        // The predicate is checked again under the lock at the timeout, so false means an empty
        // queue and the thread can end without stranding a task.
        const bool woken = work_.wait_for(lock, idle, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_ || !woken) break;
        oxa::IRunnable* task = queue_.front();
        queue_.pop_front();
        running_.push_back(task);
        lock.unlock();
        try {
            task->Run();
        } catch (...) {
            // A task's failure is its own; the pool thread goes on with the next one.
        }
        task->Release();
        lock.lock();
        running_.erase(std::find(running_.begin(), running_.end(), task));
        done_.notify_all();
    }
    // Joined by the next AddTask or by Shutdown; stopping threads are joined there directly.
    if (!stopping_) {
        // The handle is moved out first, since erasing a joinable std::thread would terminate the
        // process. Once stopping_ is set the node is in Shutdown's local list and is not touched.
        exited_.push_back(std::move(*self));
        threads_.erase(self);
    }
}

void PoolCore::JoinExited(std::unique_lock<std::mutex>& lock) {
    if (exited_.empty()) return;
    std::vector<std::thread> exited;
    exited.swap(exited_);
    lock.unlock();
    for (auto& thread : exited) thread.join();
    lock.lock();
}

void PoolCore::ReleaseAll(std::vector<oxa::IRunnable*>& tasks) {
    for (oxa::IRunnable* task : tasks) task->Release();
    tasks.clear();
}

oxa::result_t PoolCore::WaitTask(uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto held = [this, id] {
        auto same = [id](oxa::IRunnable* task) { return IdOf(task) == id; };
        return std::any_of(queue_.begin(), queue_.end(), same) || std::any_of(running_.begin(), running_.end(), same);
    };
    done_.wait(lock, [&] { return !held(); });
    return oxa::result::NoError;
}

// Only a queued task is removed. A running or unknown id changes nothing and still gives NoError.
oxa::result_t PoolCore::CancelTask(uint64_t id) {
    std::vector<oxa::IRunnable*> cancelled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(queue_.begin(), queue_.end(), [id](oxa::IRunnable* task) { return IdOf(task) == id; });
        if (it == queue_.end()) return oxa::result::NoError;
        cancelled.push_back(*it);
        queue_.erase(it);
    }
    done_.notify_all();
    ReleaseAll(cancelled);
    return oxa::result::NoError;
}

oxa::result_t PoolCore::WaitAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return queue_.empty() && running_.empty(); });
    return oxa::result::NoError;
}

oxa::result_t PoolCore::CancelAll() {
    std::vector<oxa::IRunnable*> cancelled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled.assign(queue_.begin(), queue_.end());
        queue_.clear();
    }
    done_.notify_all();
    ReleaseAll(cancelled);
    return oxa::result::NoError;
}

// Everything is moved to locals under the lock, because workers need the mutex to finish while
// they are being joined. A later call finds empty containers, so the destructor may follow an
// explicit Shutdown.
void PoolCore::Shutdown() {
    std::list<std::thread> threads;
    std::vector<std::thread> exited;
    std::vector<oxa::IRunnable*> cancelled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        cancelled.assign(queue_.begin(), queue_.end());
        queue_.clear();
        threads.swap(threads_);
        exited.swap(exited_);
    }
    work_.notify_all();
    done_.notify_all();
    ReleaseAll(cancelled);
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    for (auto& thread : exited) thread.join();
}

}  // namespace qv_service
