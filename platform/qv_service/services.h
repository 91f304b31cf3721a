#pragma once

// The root service locator and what stands behind it: the tracer, the allocator, the registries
// of published objects and of factories, the scheduler and the pools made from it.
//
// Published objects usually hold the locator, and the locator holds them: the shutdown call
// (oxa::IServiceShutdown) breaks that cycle by releasing them, after which every request fails
// with InvalidState.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "oxa/rtl/factory_registry.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_registry.h"
#include "oxa/system/module_holder.h"

namespace qv_service {

class NetworkModule;
class PoolCore;
class Scheduler;

inline constexpr oxa::clsid_t kRootLocatorClassId = 0x27c14243;

class ServiceCore : public std::enable_shared_from_this<ServiceCore> {
public:
    ServiceCore();
    ~ServiceCore();

    // `self` is the locator the request came through, handed to the factories it calls.
    oxa::result_t GetInterface(oxa::IServiceLocator* self, oxa::iid_t id, oxa::clsid_t key, void** out);

    oxa::result_t RegisterService(oxa::clsid_t clsid, const oxa::InterfaceIdList* ids, oxa::IObject* object);
    oxa::result_t UnregisterService(oxa::clsid_t clsid);
    oxa::result_t RegisterFactory(oxa::clsid_t clsid, oxa::IObjectFactory* factory);
    oxa::result_t UnregisterFactory(oxa::clsid_t clsid);
    oxa::result_t GetFactory(oxa::clsid_t clsid, oxa::IObjectFactory** out);

    std::shared_ptr<PoolCore> NewPool();
    oxa::ITracer* tracer() const { return tracer_.get(); }
    void Shutdown();

private:
    struct Publication {
        oxa::clsid_t clsid;
        std::vector<oxa::iid_t> ids;
        oxa::RefPtr<oxa::IObject> object;
    };

    oxa::result_t Published(oxa::IServiceLocator* self, oxa::iid_t id, oxa::clsid_t key, void** out);
    // The one DNS cache of the network module, made on the first request.
    oxa::result_t DnsCache(oxa::IServiceLocator* self, oxa::iid_t id, void** out);
    // A new caching resolver of the network module.
    oxa::result_t CachingResolver(oxa::IServiceLocator* self, oxa::iid_t id, void** out);

    oxa::RefPtr<oxa::ITracer> tracer_;
    oxa::RefPtr<oxa::IAllocator> allocator_;
    oxa::RefPtr<Scheduler> scheduler_;

    std::mutex mutex_;
    bool shut_down_ = false;
    std::vector<Publication> published_;  // in the order of registration
    std::map<oxa::clsid_t, oxa::RefPtr<oxa::IObjectFactory>> factories_;
    std::vector<std::weak_ptr<PoolCore>> pools_;

    // Declared before the cache, so the module outlives it.
    std::unique_ptr<NetworkModule> network_;
    std::mutex dns_cache_mutex_;  // taken alone: creating the cache asks this locator again
    oxa::RefPtr<oxa::IObject> dns_cache_;
};

class RootLocator : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                    public oxa::IServiceLocator,
                    public oxa::IServiceShutdown {
public:
    using Interfaces = oxa::Interfaces<oxa::IServiceLocator, oxa::IServiceShutdown>;

    // The parent is not used: this locator is the root.
    explicit RootLocator(oxa::IServiceLocator* parent);
    ~RootLocator();

    oxa::result_t GetInterface(oxa::iid_t id, oxa::clsid_t key, void** out) override;
    oxa::result_t Shutdown() override;

private:
    std::shared_ptr<ServiceCore> core_;
};

}  // namespace qv_service
