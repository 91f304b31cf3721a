#pragma once

// Work off the calling thread: one member function on its own thread, or tasks on a pool of the
// host's thread-pool service. Failures throw oxa::CheckResultFailedException.

#include <cstdint>

#include "oem/helpers/qv_sdk/thread_pool_service.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"

namespace qv_sdk {

class Thread : oxa::NonCopyable {
public:
    Thread() = default;
    // Never waits: a thread still running goes on detached and frees what it shares when it ends.
    ~Thread();

    template <typename T>
    void Start(T* object, void (T::*function)()) {
        StartRunnable(new MemberRunnable<T>(object, function));
    }
    // Nothing happens when no thread was started or it was joined already.
    void Join();

    struct Runnable {
        virtual ~Runnable() = default;
        virtual void Run() = 0;
    };
    struct State;

private:
    template <typename T>
    struct MemberRunnable final : Runnable {
        MemberRunnable(T* object, void (T::*function)()) : object(object), function(function) {}
        void Run() override { (object->*function)(); }
        T* object;
        void (T::*function)();
    };

    // Takes the runnable, also when it throws.
    void StartRunnable(Runnable* runnable);

    State* state_ = nullptr;
};

struct ThreadPoolSettings {
    uint32_t first = 16777216;
    uint32_t second = 16777216;
    uint32_t third = 1000;
};

// The SDK engine's pool of asynchronous scans.
inline constexpr ThreadPoolSettings kEngineThreadPoolSettings{16777216, 16, 1000};

class ThreadPool : oxa::NonCopyable {
public:
    // A work item: its body runs on a pool thread, and nothing it throws reaches the pool.
    class Task : public oxa::SimpleObjectBase<oxa::ObjectRootEx<oxa::FullServiceStrategy>, oxa::IRunnable>,
                 oxa::NonCopyable {
    public:
        void Run() final;

    protected:
        explicit Task(oxa::IServiceLocator* locator) : SimpleObjectBase(locator) {}
        virtual void Execute() = 0;
    };

    explicit ThreadPool(oxa::IServiceLocator* locator) : ThreadPool(locator, ThreadPoolSettings{}) {}
    ThreadPool(oxa::IServiceLocator* locator, const ThreadPoolSettings& settings);
    // Neither waits nor cancels: callers do that first when they need it.
    ~ThreadPool() = default;

    void AddTask(Task* task, uint64_t value = 0);
    void WaitTask(uint64_t id);
    void CancelTask(uint64_t id);
    void WaitAll();
    void CancelAll();

private:
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<IThreadPoolService> pool_;
};

}  // namespace qv_sdk
