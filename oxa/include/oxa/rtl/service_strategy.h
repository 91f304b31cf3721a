#pragma once

// Service strategies: which host services an object keeps and how it takes them from the
// locator it is built with. A missing service is raised through the Policy, so another exception
// family can reuse these templates.

#include <atomic>

#include "oxa/rtl/exception_policy.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/trace.h"

namespace oxa {

class DirectServiceStrategy {};

// Keeps locator, allocator and tracer (released in the reverse order: tracer, allocator, locator).
template <typename Policy = FrameworkExceptionPolicy>
class StoreServiceStrategyT : public DirectServiceStrategy {
public:
    explicit StoreServiceStrategyT(IServiceLocator* locator) : locator_(locator) {
        if (GetService(locator, allocator_) < 0 || !allocator_) {
            Policy::ThrowRuntimeError("GetAllocator error: can't get interface", __FILE__, __LINE__);
        }
        if (GetService(locator, tracer_) < 0 || !tracer_) {
            Policy::ThrowRuntimeError("GetTracer error: can't get interface", __FILE__, __LINE__);
        }
    }

    IServiceLocator* GetServiceLocator() const { return locator_.get(); }
    IAllocator* GetAllocator() const { return allocator_.get(); }
    ITracer* GetTracer() const { return tracer_.get(); }

private:
    RefPtr<IServiceLocator> locator_;
    RefPtr<IAllocator> allocator_;
    RefPtr<ITracer> tracer_;
};
using StoreServiceStrategy = StoreServiceStrategyT<>;

template <typename Policy = FrameworkExceptionPolicy>
class AllocatorProviderT {
public:
    explicit AllocatorProviderT(IServiceLocator* locator) {
        const result_t rc = GetService(locator, allocator_);
        if (rc < 0 || !allocator_) Policy::ThrowGetInterface(IAllocator::iid, rc, __FILE__, __LINE__);
    }
    IAllocator* GetAllocator() const { return allocator_.get(); }

private:
    RefPtr<IAllocator> allocator_;
};
using AllocatorProvider = AllocatorProviderT<>;

// Keeps one tracer reference: taken at construction from a locator, or on first use.
template <typename Policy = FrameworkExceptionPolicy>
class TracerProviderT {
public:
    TracerProviderT() = default;
    explicit TracerProviderT(IServiceLocator* locator) {
        RefPtr<ITracer> tracer;
        const result_t rc = GetService(locator, tracer);
        if (rc < 0 || !tracer) Policy::ThrowGetInterface(ITracer::iid, rc, __FILE__, __LINE__);
        tracer_.store(tracer.Detach());
    }
    TracerProviderT(const TracerProviderT&) = delete;
    TracerProviderT& operator=(const TracerProviderT&) = delete;
    ~TracerProviderT() {
        if (ITracer* tracer = tracer_.load()) tracer->Release();
    }

    ITracer* GetTracer() const { return tracer_.load(std::memory_order_acquire); }

    // The cached tracer; on first use it is asked of `locator` (oxa::GetTracer, which throws when
    // the locator has none). Threads racing here keep one reference between them.
    ITracer* GetTracer(IServiceLocator* locator) {
        if (ITracer* cached = GetTracer()) return cached;
        ITracer* fresh = oxa::GetTracer<Policy>(locator).Detach();
        ITracer* expected = nullptr;
        if (!tracer_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            fresh->Release();
            return expected;
        }
        return fresh;
    }

    // The tracer an object keeps (borrowed), taken from the object's own locator on first use.
    template <typename T>
    static ITracer* GetTracer(T& object) {
        return static_cast<TracerProviderT&>(object).GetTracer(object.GetServiceLocator());
    }

private:
    std::atomic<ITracer*> tracer_{nullptr};
};
using TracerProvider = TracerProviderT<>;

class ServiceLocatorProvider {
public:
    explicit ServiceLocatorProvider(IServiceLocator* locator) : locator_(locator) {}
    IServiceLocator* GetServiceLocator() const { return locator_.get(); }

private:
    RefPtr<IServiceLocator> locator_;
};

template <typename Provider>
class ServiceStrategyAdapter : public Provider {
public:
    explicit ServiceStrategyAdapter(IServiceLocator* locator) : Provider(locator) {}
};

// Takes First's services, then Second's; gives them back in the reverse order.
template <typename First, typename Second>
class CompositeServiceStrategy : public First, public Second {
public:
    explicit CompositeServiceStrategy(IServiceLocator* locator) : First(locator), Second(locator) {}
};

template <typename First>
class CompositeServiceStrategy<First, NoServiceStrategy> : public First {
public:
    explicit CompositeServiceStrategy(IServiceLocator* locator) : First(locator) {}
};

template <typename S1, typename S2, typename S3, typename S4, typename S5>
using CompositeServiceStrategyHelper =
    CompositeServiceStrategy<S1, CompositeServiceStrategy<S2, CompositeServiceStrategy<S3, CompositeServiceStrategy<S4, S5>>>>;

// Allocator, tracer and locator, taken in that order and released as locator, tracer, allocator.
template <typename Policy = FrameworkExceptionPolicy>
using FullServiceStrategyT =
    CompositeServiceStrategyHelper<ServiceStrategyAdapter<AllocatorProviderT<Policy>>,
                                   ServiceStrategyAdapter<TracerProviderT<Policy>>,
                                   ServiceStrategyAdapter<ServiceLocatorProvider>, NoServiceStrategy, NoServiceStrategy>;
using FullServiceStrategy = FullServiceStrategyT<>;

}  // namespace oxa
