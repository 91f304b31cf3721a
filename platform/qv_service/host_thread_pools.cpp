/*
 * Runs posted tasks on a fixed set of worker threads fed from one queue. Post wraps the runnable
 * in a TaskState that the queue and the caller's handle share; a worker takes the oldest state,
 * claims it by moving it from Queued to Running, runs it and marks it Done, which wakes the
 * waiters. The pool's mutex guards the queue, the thread list and the finishing flag, while each
 * state's own mutex guards its phase. Neither is held while a task runs.
 */
#include "host_thread_pools.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"

namespace qv_service {
namespace {

constexpr oxa::result_t kTimeout = oxa::result::Code(0x80000221);

// Shared by the pool and the handle, so it lives until both have let go. The phase goes from
// Queued through Running to Done, or straight from Queued to Done when the task is cancelled or
// dropped by Finish.
struct TaskState {
    enum class Phase { Queued, Running, Done };

    explicit TaskState(oxa::IRunnable* runnable) : task(runnable) { task->AddRef(); }
    ~TaskState() { DropTask(); }

    // Takes no lock: it is called by whoever took the state off the queue, or by the destructor.
    // Clearing the pointer keeps the destructor from releasing a second time.
    void DropTask() {
        if (task) task->Release();
        task = nullptr;
    }
    void MarkDone() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            phase = Phase::Done;
        }
        done.notify_all();
    }

    std::mutex mutex;
    std::condition_variable done;
    Phase phase = Phase::Queued;
    oxa::IRunnable* task;
};

class TaskHandle : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public host::ITaskHandle {
public:
    using Interfaces = oxa::Interfaces<host::ITaskHandle>;
    explicit TaskHandle(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

    oxa::result_t Wait() override {
        std::unique_lock<std::mutex> lock(state_->mutex);
        // Done means only that the task will not run any more; a cancelled or dropped task ends
        // the wait too. A task must not wait on its own handle, since its phase stays Running
        // until Run returns.
        state_->done.wait(lock, [&] { return state_->phase == TaskState::Phase::Done; });
        return oxa::result::NoError;
    }
    oxa::result_t TimedWait(uint32_t milliseconds) override {
        std::unique_lock<std::mutex> lock(state_->mutex);
        const bool done = state_->done.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                                [&] { return state_->phase == TaskState::Phase::Done; });
        return done ? oxa::result::NoError : kTimeout;
    }
    // Stops only a task that no worker has claimed; a running or finished one is left alone, also
    // with NoError. The state stays in the queue until a worker pops it, skips the run and
    // releases the task.
    oxa::result_t Cancel() override {
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->phase == TaskState::Phase::Queued) {
                state_->phase = TaskState::Phase::Done;
                cancelled = true;
            }
        }
        if (cancelled) state_->done.notify_all();
        return oxa::result::NoError;
    }

private:
    std::shared_ptr<TaskState> state_;
};

class Pool : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public host::IThreadPool {
public:
    using Interfaces = oxa::Interfaces<host::IThreadPool>;

    explicit Pool(int32_t threads) {
        // A count of 0 or below still gives one thread, as a pool without workers would never run
        // its queue.
        for (int32_t i = 0; i < (threads > 0 ? threads : 1); ++i) threads_.emplace_back([this] { Work(); });
    }
    ~Pool() { Finish(); }

    oxa::result_t Post(oxa::IRunnable* task, host::ITaskHandle** handle) override {
        if (!task) return oxa::result::InvalidArgument;
        auto state = std::make_shared<TaskState>(task);
        if (handle) *handle = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finishing_) return oxa::result::InvalidState;
            // From here a worker may finish the task before the handle below exists; the handle
            // then simply finds the phase Done.
            queue_.push_back(state);
        }
        work_.notify_one();
        if (handle) *handle = new oxa::Object<TaskHandle>(state);
        return oxa::result::NoError;
    }

    oxa::result_t Finish() override {
        std::deque<std::shared_ptr<TaskState>> dropped;
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finishing_ = true;
            // Swapping under the lock gives the queue and the threads to one caller, so a second
            // Finish finds both empty and joins nothing.
            dropped.swap(queue_);
            threads.swap(threads_);
        }
        work_.notify_all();
        for (auto& state : dropped) {
            // The task is released before Done is announced, so a waiter woken by it finds the
            // pool's reference already gone. Work keeps the same order.
            state->DropTask();
            state->MarkDone();
        }
        for (auto& thread : threads) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();  // the pool's own task let it go
            } else {
                thread.join();
            }
        }
        return oxa::result::NoError;
    }

private:
    void Work() {
        for (;;) {
            std::shared_ptr<TaskState> state;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return finishing_ || !queue_.empty(); });
                // An empty queue after the wait means finishing_ is set. Post refuses new tasks
                // from then on, so the worker can leave for good.
                if (queue_.empty()) return;
                state = std::move(queue_.front());
                queue_.pop_front();
            }
            bool run = false;
            {
                // Cancel may have set Done while the state was queued. Testing and claiming under
                // one lock lets either the cancel or the run win, not both.
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->phase == TaskState::Phase::Queued) {
                    state->phase = TaskState::Phase::Running;
                    run = true;
                }
            }
            if (run) state->task->Run();
            state->DropTask();
            state->MarkDone();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::shared_ptr<TaskState>> queue_;
    std::vector<std::thread> threads_;
    bool finishing_ = false;
};

class Factory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public host::IThreadPoolFactory {
public:
    using Interfaces = oxa::Interfaces<host::IThreadPoolFactory>;

    oxa::result_t CreatePool(const host::ThreadPoolSettings* settings, uint32_t, host::IThreadPool** pool) override {
        if (!settings || !pool) return oxa::result::InvalidArgument;
        try {
            *pool = new oxa::Object<Pool>(settings->threads);
            return oxa::result::NoError;
        } catch (...) {
            *pool = nullptr;
            return oxa::CurrentExceptionToResultCode();
        }
    }
};

}  // namespace

host::IThreadPoolFactory* HostThreadPoolFactory() { return oxa::AutoObjectInstance<Factory>(); }

}  // namespace qv_service
