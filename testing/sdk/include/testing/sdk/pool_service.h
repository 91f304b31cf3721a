#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "oem/helpers/qv_sdk/thread_pool_service.h"
#include "oxa/rtl/factory_registry.h"
#include "testing/oxa/host_object.h"

namespace vextest::sdk {

// A thread-pool service on two threads that runs tasks in the order given and can be told to fail:
// refuse tasks, fail its start, or fail reading or writing its settings. It keeps the settings
// record it was given. Owned by the test; its threads stop when it is destroyed, dropping what is
// still queued.
class FakePoolService : public vextest::oxa::HostObject<qv_sdk::IThreadPoolService> {
public:
    static constexpr uint32_t kInitialField = 0xC0DE0000;  // + the field's index

    FakePoolService();
    ~FakePoolService();
    FakePoolService(const FakePoolService&) = delete;
    FakePoolService& operator=(const FakePoolService&) = delete;

    ::oxa::result_t Start(void* first, void* second) override;
    ::oxa::result_t GetSettings(qv_sdk::ThreadPoolServiceSettings* out) override;
    ::oxa::result_t SetSettings(const qv_sdk::ThreadPoolServiceSettings* settings) override;
    ::oxa::result_t AddTask(::oxa::IRunnable* task, uint64_t value) override;
    ::oxa::result_t ReservedSlot7() override { return ::oxa::result::NotImplemented; }
    ::oxa::result_t WaitTask(uint64_t id) override;
    ::oxa::result_t CancelTask(uint64_t id) override;
    ::oxa::result_t ReservedSlot10() override { return ::oxa::result::NotImplemented; }
    ::oxa::result_t WaitAll() override;
    ::oxa::result_t CancelAll() override;

    // 0 disarms.
    void FailStart(::oxa::result_t code);
    void FailSettingsRead(::oxa::result_t code);
    void FailSettingsWrite(::oxa::result_t code);
    void RefuseTasks(::oxa::result_t code);

    std::optional<qv_sdk::ThreadPoolServiceSettings> written_settings() const;
    bool started() const;
    size_t tasks_run() const;

private:
    void Work();
    bool Holds(uint64_t id) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<::oxa::IRunnable*> queue_;
    std::vector<::oxa::IRunnable*> running_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    bool started_ = false;
    size_t tasks_run_ = 0;
    qv_sdk::ThreadPoolServiceSettings settings_;
    std::optional<qv_sdk::ThreadPoolServiceSettings> written_;
    ::oxa::result_t fail_start_ = 0;
    ::oxa::result_t fail_read_ = 0;
    ::oxa::result_t fail_write_ = 0;
    ::oxa::result_t refuse_ = 0;
};

// The factory of one object the test owns: CreateInstance answers the object's interface, or a
// set failure.
class FakeFactory : public vextest::oxa::HostObject<::oxa::IObjectFactory> {
public:
    explicit FakeFactory(::oxa::IObject* product) : product_(product) {}
    ::oxa::result_t CreateInstance(::oxa::IServiceLocator* locator, ::oxa::iid_t id, void** out) override;
    void Fail(::oxa::result_t code) { fail_ = code; }

private:
    ::oxa::IObject* product_;
    ::oxa::result_t fail_ = 0;
};

// A factory registry over a table of class ids; an unknown class gives NotFound.
class FakeFactoryRegistry : public vextest::oxa::HostObject<::oxa::IObjectFactoryRegistry> {
public:
    ::oxa::result_t RegisterFactory(::oxa::clsid_t clsid, ::oxa::IObjectFactory* factory) override;
    ::oxa::result_t UnregisterFactory(::oxa::clsid_t clsid) override;
    ::oxa::result_t GetFactory(::oxa::clsid_t clsid, ::oxa::IObjectFactory** out) override;

private:
    std::mutex mutex_;
    std::map<::oxa::clsid_t, ::oxa::IObjectFactory*> factories_;
};

}  // namespace vextest::sdk
