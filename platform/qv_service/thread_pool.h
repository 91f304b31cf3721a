#pragma once

// The pool service behind class 0x1b494082. Threads start on demand up to the thread limit, so a
// task never waits while a thread is free; a spare thread ends after the idle time. Task ids are
// the tasks' addresses, and an id the pool no longer holds is never dereferenced.
//
// Settings fields: 1 the thread limit, 6 the queue limit, 7 the idle time in ms; the others are
// kept as written and not used.

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "oem/helpers/qv_sdk/thread_pool_service.h"
#include "oxa/rtl/object_impl.h"

namespace qv_service {

class PoolCore {
public:
    explicit PoolCore(oxa::ITracer* tracer);
    ~PoolCore();

    oxa::result_t GetSettings(qv_sdk::ThreadPoolServiceSettings* out);
    oxa::result_t SetSettings(const qv_sdk::ThreadPoolServiceSettings* settings);
    oxa::result_t AddTask(oxa::IRunnable* task);
    oxa::result_t WaitTask(uint64_t id);
    oxa::result_t CancelTask(uint64_t id);
    oxa::result_t WaitAll();
    oxa::result_t CancelAll();
    // Refuses new tasks, cancels the queued ones and waits for the running ones.
    void Shutdown();

private:
    void Worker(std::list<std::thread>::iterator self);
    void JoinExited(std::unique_lock<std::mutex>& lock);
    void ReleaseAll(std::vector<oxa::IRunnable*>& tasks);

    oxa::RefPtr<oxa::ITracer> tracer_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    qv_sdk::ThreadPoolServiceSettings settings_;
    std::deque<oxa::IRunnable*> queue_;
    std::vector<oxa::IRunnable*> running_;
    std::list<std::thread> threads_;
    std::vector<std::thread> exited_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

class ThreadPoolService : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public qv_sdk::IThreadPoolService {
public:
    using Interfaces = oxa::Interfaces<qv_sdk::IThreadPoolService>;

    explicit ThreadPoolService(std::shared_ptr<PoolCore> core) : core_(std::move(core)) {}
    ~ThreadPoolService() { core_->Shutdown(); }

    oxa::result_t Start(void*, void*) override { return oxa::result::NoError; }
    oxa::result_t GetSettings(qv_sdk::ThreadPoolServiceSettings* out) override { return core_->GetSettings(out); }
    oxa::result_t SetSettings(const qv_sdk::ThreadPoolServiceSettings* settings) override {
        return core_->SetSettings(settings);
    }
    oxa::result_t AddTask(oxa::IRunnable* task, uint64_t) override { return core_->AddTask(task); }
    oxa::result_t ReservedSlot7() override { return oxa::result::NotImplemented; }
    oxa::result_t WaitTask(uint64_t id) override { return core_->WaitTask(id); }
    oxa::result_t CancelTask(uint64_t id) override { return core_->CancelTask(id); }
    oxa::result_t ReservedSlot10() override { return oxa::result::NotImplemented; }
    oxa::result_t WaitAll() override { return core_->WaitAll(); }
    oxa::result_t CancelAll() override { return core_->CancelAll(); }

private:
    std::shared_ptr<PoolCore> core_;
};

}  // namespace qv_service
