/*
 * Runs queued tasks on two worker threads and hands out test objects through a factory and a
 * registry, with failure codes that a test can set. In the pool one mutex guards all state, and
 * one condition variable wakes both workers looking for tasks and callers waiting for them to end.
 * AddTask takes a reference, which is released by whoever removes the task from the queue: a
 * worker, a cancel or the destructor. Tasks may be queued before Start but run only after it.
 */
#include "testing/sdk/pool_service.h"

#include <algorithm>

namespace vextest::sdk {

using ::oxa::result_t;

FakePoolService::FakePoolService() {
    // Each field gets its own value, field 3 being 0xC0DE0003, so mixed-up fields can be told
    // apart.
    for (int i = 0; i < qv_sdk::ThreadPoolServiceSettings::kFields; ++i) settings_.fields[i] = kInitialField + i;
}

FakePoolService::~FakePoolService() {
    {
        std::lock_guard<std::mutex> locked(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Joining waits for a task still in Run. After it no worker touches queue_, so the leftovers
    // are released without the lock.
    for (auto& t : threads_) t.join();
    for (::oxa::IRunnable* task : queue_) task->Release();
}

result_t FakePoolService::Start(void* first, void* second) {
    std::lock_guard<std::mutex> locked(mutex_);
    // A set failure leaves started_ false, so Start can still succeed once the code is cleared.
    if (fail_start_ != 0) return fail_start_;
    if (first != nullptr || second != nullptr || started_) return ::oxa::result::InvalidArgument;
    started_ = true;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { Work(); });
    return 0;
}

result_t FakePoolService::GetSettings(qv_sdk::ThreadPoolServiceSettings* out) {
    std::lock_guard<std::mutex> locked(mutex_);
    if (fail_read_ != 0) return fail_read_;
    *out = settings_;
    return 0;
}

result_t FakePoolService::SetSettings(const qv_sdk::ThreadPoolServiceSettings* settings) {
    std::lock_guard<std::mutex> locked(mutex_);
    // Recorded before the failure check, so written_settings() also shows a refused write, while
    // GetSettings keeps answering the old record.
    written_ = *settings;
    if (fail_write_ != 0) return fail_write_;
    settings_ = *settings;
    return 0;
}

result_t FakePoolService::AddTask(::oxa::IRunnable* task, uint64_t) {
    {
        std::lock_guard<std::mutex> locked(mutex_);
        if (refuse_ != 0) return refuse_;
        task->AddRef();
        queue_.push_back(task);
    }
    // Workers and waiters share changed_, so notify_one could wake a waiter and leave the task
    // unnoticed by an idle worker.
    changed_.notify_all();
    return 0;
}

// The caller must hold mutex_. A task's id is its address, so a task queued twice counts as held
// until both entries are gone.
bool FakePoolService::Holds(uint64_t id) const {
    auto same = [id](const ::oxa::IRunnable* task) { return reinterpret_cast<uintptr_t>(task) == id; };
    return std::any_of(queue_.begin(), queue_.end(), same) || std::any_of(running_.begin(), running_.end(), same);
}

// An unknown or finished id returns at once. A task must not wait for itself, since it stays in
// running_ until its Run returns.
result_t FakePoolService::WaitTask(uint64_t id) {
    std::unique_lock<std::mutex> locked(mutex_);
    changed_.wait(locked, [&] { return !Holds(id); });
    return 0;
}

result_t FakePoolService::CancelTask(uint64_t id) {
    ::oxa::IRunnable* cancelled = nullptr;
    {
        std::lock_guard<std::mutex> locked(mutex_);
        auto at = std::find_if(queue_.begin(), queue_.end(),
                               [id](const ::oxa::IRunnable* task) { return reinterpret_cast<uintptr_t>(task) == id; });
        // A running or unknown task is left alone and still answers success.
        if (at == queue_.end()) return 0;
        cancelled = *at;
        queue_.erase(at);
    }
    changed_.notify_all();
    // Released outside the lock, because the last release may run a destructor that calls back
    // into the service, and mutex_ is not recursive.
    cancelled->Release();
    return 0;
}

result_t FakePoolService::WaitAll() {
    std::unique_lock<std::mutex> locked(mutex_);
    changed_.wait(locked, [&] { return queue_.empty() && running_.empty(); });
    return 0;
}

result_t FakePoolService::CancelAll() {
    std::deque<::oxa::IRunnable*> cancelled;
    {
        std::lock_guard<std::mutex> locked(mutex_);
        // Takes the whole queue in one step; running tasks are not affected.
        cancelled.swap(queue_);
    }
    changed_.notify_all();
    for (::oxa::IRunnable* task : cancelled) task->Release();
    return 0;
}

void FakePoolService::Work() {
    std::unique_lock<std::mutex> locked(mutex_);
    for (;;) {
        changed_.wait(locked, [&] { return stopping_ || !queue_.empty(); });
        // Tested before the queue is, so stopping wins over pending tasks, which the destructor
        // then releases.
        if (stopping_) return;
        ::oxa::IRunnable* task = queue_.front();
        queue_.pop_front();
        // Moved between the lists under one hold of the lock, so a waiter never sees the task in
        // neither.
        running_.push_back(task);
        // Run goes unlocked so that the other worker can proceed and the task may itself add
        // tasks.
        locked.unlock();
        task->Run();
        task->Release();
        locked.lock();
        // Looked up again because the other worker may have changed the vector meanwhile. The
        // pointer is only compared here, as the task may already be destroyed.
        running_.erase(std::find(running_.begin(), running_.end(), task));
        ++tasks_run_;
        changed_.notify_all();
    }
}

void FakePoolService::FailStart(result_t code) {
    std::lock_guard<std::mutex> locked(mutex_);
    fail_start_ = code;
}

void FakePoolService::FailSettingsRead(result_t code) {
    std::lock_guard<std::mutex> locked(mutex_);
    fail_read_ = code;
}

void FakePoolService::FailSettingsWrite(result_t code) {
    std::lock_guard<std::mutex> locked(mutex_);
    fail_write_ = code;
}

void FakePoolService::RefuseTasks(result_t code) {
    std::lock_guard<std::mutex> locked(mutex_);
    refuse_ = code;
}

std::optional<qv_sdk::ThreadPoolServiceSettings> FakePoolService::written_settings() const {
    std::lock_guard<std::mutex> locked(mutex_);
    return written_;
}

bool FakePoolService::started() const {
    std::lock_guard<std::mutex> locked(mutex_);
    return started_;
}

size_t FakePoolService::tasks_run() const {
    std::lock_guard<std::mutex> locked(mutex_);
    return tasks_run_;
}

result_t FakeFactory::CreateInstance(::oxa::IServiceLocator*, ::oxa::iid_t id, void** out) {
    if (fail_ != 0) {
        *out = nullptr;
        return fail_;
    }
    // Every successful call reaches the same product, whose QueryInterface decides which ids are
    // supported.
    return product_->QueryInterface(id, out);
}

result_t FakeFactoryRegistry::RegisterFactory(::oxa::clsid_t clsid, ::oxa::IObjectFactory* factory) {
    std::lock_guard<std::mutex> locked(mutex_);
    // Registering a class again replaces its factory. No reference is taken, so the factory must
    // outlive its entry.
    factories_[clsid] = factory;
    return 0;
}

result_t FakeFactoryRegistry::UnregisterFactory(::oxa::clsid_t clsid) {
    std::lock_guard<std::mutex> locked(mutex_);
    return factories_.erase(clsid) != 0 ? 0 : ::oxa::result::NotFound;
}

result_t FakeFactoryRegistry::GetFactory(::oxa::clsid_t clsid, ::oxa::IObjectFactory** out) {
    std::lock_guard<std::mutex> locked(mutex_);
    auto found = factories_.find(clsid);
    if (found == factories_.end()) {
        *out = nullptr;
        return ::oxa::result::NotFound;
    }
    // This reference belongs to the caller, who must release it.
    found->second->AddRef();
    *out = found->second;
    return 0;
}

}  // namespace vextest::sdk
