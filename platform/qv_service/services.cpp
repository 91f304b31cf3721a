/*
 * Answers interface requests for the root locator and owns the services behind them. RootLocator
 * forwards to a ServiceCore, whose GetInterface serves the built-in ids from a switch and looks
 * for the rest among published objects and registered factories. mutex_ guards the publications,
 * factories, pool list and shutdown flag; dns_cache_mutex_ guards the DNS cache alone. Published
 * objects and factories are copied out under mutex_ and called or released after it, since they
 * may call back into the core. Shutdown first refuses new work, then stops the threads, and only
 * then releases the services.
 */
#include "services.h"

#include <algorithm>
#include <cstdlib>

#include "network_module.h"
#include "host_thread_pools.h"
#include "oem/helpers/qv_sdk/thread_pool_service.h"
#include "oxa/serialization/sdk_class_table.h"
#include "oxa/serialization/xml_storage.h"
#include "scheduler.h"
#include "thread_pool.h"
#include "tracer.h"

namespace qv_service {
namespace {

using oxa::RefPtr;

// The network module's ids that this locator and its factory registry answer.
constexpr oxa::iid_t kDnsCacheId = 0x4bc2df50;
constexpr oxa::iid_t kForwardResolverId = 0xbd2ce545;
constexpr oxa::iid_t kReverseResolverId = 0x2b7b7d60;
constexpr oxa::clsid_t kDnsCacheClass = 0x89a14d89;
constexpr oxa::clsid_t kCachingResolverFactoryClass = 0x6c3802c3;
constexpr oxa::clsid_t kSystemAddressResolverClass = 0xf092c894;
constexpr oxa::clsid_t kSystemNameResolverClass = 0xe8e3bd9c;

class Allocator : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::IAllocator {
public:
    using Interfaces = oxa::Interfaces<oxa::IAllocator>;
    void* Allocate(size_t size) override { return std::malloc(size); }
    // When realloc fails for a non-zero size it returns null and the old block stays valid, still
    // the caller's to free.
    void* Reallocate(void* block, size_t size) override { return std::realloc(block, size); }
    void Free(void* block) override { std::free(block); }
};

// The registries are views of the core, one per request, so that they hold it without a cycle.
class ServiceRegistry : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::IServiceRegistry {
public:
    using Interfaces = oxa::Interfaces<oxa::IServiceRegistry>;
    // The strong reference lets a registry outlive the RootLocator it came from. The core is shut
    // down by then, so registering through it returns InvalidState.
    explicit ServiceRegistry(std::shared_ptr<ServiceCore> core) : core_(std::move(core)) {}
    oxa::result_t RegisterService(oxa::clsid_t clsid, const oxa::InterfaceIdList* ids, oxa::IObject* object) override {
        return core_->RegisterService(clsid, ids, object);
    }
    oxa::result_t UnregisterService(oxa::clsid_t clsid) override { return core_->UnregisterService(clsid); }

private:
    std::shared_ptr<ServiceCore> core_;
};

class FactoryRegistry : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::IObjectFactoryRegistry {
public:
    using Interfaces = oxa::Interfaces<oxa::IObjectFactoryRegistry>;
    explicit FactoryRegistry(std::shared_ptr<ServiceCore> core) : core_(std::move(core)) {}
    oxa::result_t RegisterFactory(oxa::clsid_t clsid, oxa::IObjectFactory* factory) override {
        return core_->RegisterFactory(clsid, factory);
    }
    oxa::result_t UnregisterFactory(oxa::clsid_t clsid) override { return core_->UnregisterFactory(clsid); }
    oxa::result_t GetFactory(oxa::clsid_t clsid, oxa::IObjectFactory** out) override {
        return core_->GetFactory(clsid, out);
    }

private:
    std::shared_ptr<ServiceCore> core_;
};

// Kept in the core's own factory table, so it holds the core weakly.
class PoolFactory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::IObjectFactory {
public:
    using Interfaces = oxa::Interfaces<oxa::IObjectFactory>;
    explicit PoolFactory(std::weak_ptr<ServiceCore> core) : core_(std::move(core)) {}
    oxa::result_t CreateInstance(oxa::IServiceLocator*, oxa::iid_t id, void** out) override {
        if (!out) return oxa::result::InvalidArgument;
        *out = nullptr;
        // The locked pointer keeps the core alive for the rest of this call; once the core is
        // gone, the factory can only report InvalidState.
        const std::shared_ptr<ServiceCore> core = core_.lock();
        if (!core) return oxa::result::InvalidState;
        std::shared_ptr<PoolCore> pool = core->NewPool();
        if (!pool) return oxa::result::InvalidState;
        auto* service = new oxa::Object<ThreadPoolService>(std::move(pool));
        const oxa::result_t rc = service->QueryInterface(id, out);
        service->Release();
        return rc;
    }

private:
    std::weak_ptr<ServiceCore> core_;
};

template <typename T>
oxa::result_t HandOut(T* object, oxa::iid_t id, void** out) {
    return object->QueryInterface(id, out);
}

// The new object starts with one reference, which belongs to this function. A successful
// QueryInterface adds the caller's own, so Release leaves the caller as the holder; after a failed
// one, Release destroys the object. PoolFactory::CreateInstance follows the same steps.
template <typename Impl, typename... Args>
oxa::result_t HandOutNew(oxa::iid_t id, void** out, Args&&... args) {
    auto* object = new oxa::Object<Impl>(std::forward<Args>(args)...);
    const oxa::result_t rc = object->QueryInterface(id, out);
    object->Release();
    return rc;
}

oxa::result_t CreateSdkObject(oxa::IServiceLocator* locator, oxa::clsid_t clsid, oxa::iid_t id, void** out) {
    RefPtr<oxa::IObjectFactory> factory;
    const auto rc = static_cast<oxa::result_t>(oxa::GetSdkObjectFactory(locator, clsid, factory.Out()));
    if (oxa::Failed(rc)) return rc;
    return factory->CreateInstance(locator, id, out);
}

}  // namespace

// The scheduler is built from tracer_.get(), so tracer_ must stay declared before scheduler_:
// members are initialised in the order of their declaration, not of this list.
ServiceCore::ServiceCore()
    : tracer_(RefPtr<oxa::ITracer>::Adopt(new oxa::Object<Tracer>())),
      allocator_(RefPtr<oxa::IAllocator>::Adopt(new oxa::Object<Allocator>())),
      scheduler_(RefPtr<Scheduler>::Adopt(new oxa::Object<Scheduler>(tracer_.get()))),
      network_(std::make_unique<NetworkModule>()) {}

ServiceCore::~ServiceCore() { Shutdown(); }

void ServiceCore::Shutdown() {
    std::vector<Publication> published;
    std::map<oxa::clsid_t, RefPtr<oxa::IObjectFactory>> factories;
    std::vector<std::weak_ptr<PoolCore>> pools;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first call does the work. A later one returns at once, even if the first is
        // still waiting for threads.
        if (shut_down_) return;
        shut_down_ = true;
    }
    // No lock is held while waiting: a job still running may be calling into this core and need
    // mutex_ to finish.
    scheduler_->Stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // NewPool tests shut_down_ under this same mutex, so after the flag is set no pool can be
        // added and the list taken here is complete.
        pools.swap(pools_);
    }
    for (const auto& weak : pools) {
        // The list does not keep pools alive; one whose users have all let go is skipped.
        if (const auto pool = weak.lock()) pool->Shutdown();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out whole and then released from the back: services published as A, B, C go as C,
        // B, A, so a later one can still rely on an earlier one while it is let go.
        published.swap(published_);
        factories.swap(factories_);
    }
    RefPtr<oxa::IObject> dns_cache;
    {
        std::lock_guard<std::mutex> lock(dns_cache_mutex_);
        dns_cache = std::move(dns_cache_);
    }
    // A publication's release may call back into the registry, so no lock is held here.
    while (!published.empty()) published.pop_back();
    factories.clear();
    // Let go here, before the members are destroyed, so that the core's own reference does not
    // keep an object of the network module alive when ~NetworkModule asks whether it may unload.
    dns_cache.Reset();
}

oxa::result_t ServiceCore::DnsCache(oxa::IServiceLocator* self, oxa::iid_t id, void** out) {
    // Held through creation, so that two first callers get the same cache. Creating it must not
    // ask this core for the cache again on the same thread, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(dns_cache_mutex_);
    if (!dns_cache_) {
        RefPtr<oxa::IObjectFactory> factory;
        oxa::result_t rc = network_->GetFactory(self, kDnsCacheClass, factory.Out());
        if (oxa::Failed(rc)) return rc;
        // The caller's id is not used for creation; it is asked of the stored object below, on the
        // first call and later ones alike.
        rc = factory->CreateInstance(self, 0, dns_cache_.OutVoid());
        if (oxa::Failed(rc)) return rc;
    }
    return dns_cache_->QueryInterface(id, out);
}

// Unlike DnsCache, nothing is stored: each call asks the module's factory for an instance, so no
// lock of the core is needed.
oxa::result_t ServiceCore::CachingResolver(oxa::IServiceLocator* self, oxa::iid_t id, void** out) {
    RefPtr<oxa::IObjectFactory> factory;
    const oxa::result_t rc = network_->GetFactory(self, kCachingResolverFactoryClass, factory.Out());
    if (oxa::Failed(rc)) return rc;
    return factory->CreateInstance(self, id, out);
}

std::shared_ptr<PoolCore> ServiceCore::NewPool() {
    auto pool = std::make_shared<PoolCore>(tracer_.get());
    std::lock_guard<std::mutex> lock(mutex_);
    // The test and the insertion share one lock, so a pool is either refused here or seen by
    // Shutdown. A refused pool is destroyed on return.
    if (shut_down_) return nullptr;
    // Sweeping at each insertion keeps entries of dead pools from piling up in a core that creates
    // many short-lived ones.
    pools_.erase(std::remove_if(pools_.begin(), pools_.end(), [](const auto& weak) { return weak.expired(); }),
                 pools_.end());
    pools_.push_back(pool);
    return pool;
}

oxa::result_t ServiceCore::GetInterface(oxa::IServiceLocator* self, oxa::iid_t id, oxa::clsid_t key, void** out) {
    if (!out) return oxa::result::InvalidArgument;
    *out = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock covers just the flag. The tracer, allocator and scheduler are set in the
        // constructor and not replaced later, so the switch reads them without it.
        if (shut_down_) return oxa::result::InvalidState;
    }
    // A key names a class and bypasses the built-in services: ITracer asked with a key finds only
    // what was registered under that key.
    if (key != 0) return Published(self, id, key, out);
    switch (id) {
        case oxa::ITracer::iid: return HandOut(tracer_.get(), id, out);
        case oxa::IAllocator::iid: return HandOut(allocator_.get(), id, out);
        case oxa::IScheduler::iid: return HandOut(scheduler_.get(), id, out);
        // shared_from_this needs the core to be owned by a shared_ptr, as RootLocator creates it.
        case oxa::IServiceRegistry::iid: return HandOutNew<ServiceRegistry>(id, out, shared_from_this());
        case oxa::IObjectFactoryRegistry::iid: return HandOutNew<FactoryRegistry>(id, out, shared_from_this());
        case oxa::IXmlStorageFactory::iid: return CreateSdkObject(self, oxa::kXmlStorageFactoryClassId, id, out);
        case oxa::IXmlStorageLoader::iid: return CreateSdkObject(self, oxa::kXmlStorageLoaderClassId, id, out);
        case kDnsCacheId: return DnsCache(self, id, out);
        case kForwardResolverId:
        // One factory class serves both directions; the id passed on selects the interface.
        case kReverseResolverId: return CachingResolver(self, id, out);
        case host::IThreadPoolFactory::iid: return HandOut(HostThreadPoolFactory(), id, out);
        default: break;
    }
    // Publications come after the switch, so publishing a built-in id does not replace the
    // built-in service for requests without a key.
    return Published(self, id, 0, out);
}

// Key 0: the earliest publication listing `id`; otherwise the publication of class `key` when it
// serves `id`, else a new object from the factory of that class.
oxa::result_t ServiceCore::Published(oxa::IServiceLocator* self, oxa::iid_t id, oxa::clsid_t key, void** out) {
    RefPtr<oxa::IObject> object;
    RefPtr<oxa::IObjectFactory> factory;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Publication& p : published_) {
            // With A listing ids 1 and 2 and then B listing 2, a request for 2 with key 0 stops at
            // A.
            if (key != 0 ? p.clsid == key : std::find(p.ids.begin(), p.ids.end(), id) != p.ids.end()) {
                object = p.object;
                break;
            }
        }
        // Looked up under the same lock even when a publication was found, because that object may
        // turn out not to serve `id` and the factory is then the fallback.
        if (key != 0) {
            const auto it = factories_.find(key);
            if (it != factories_.end()) factory = it->second;
        }
    }
    if (object) {
        // Success with a null pointer counts as a refusal, so NoError is not returned with nothing
        // in `out`.
        if (oxa::Succeeded(object->QueryInterface(id, out)) && *out) return oxa::result::NoError;
        *out = nullptr;
        if (key == 0) {
            // Published under an id the object does not answer to itself: the object stands for it.
            *out = object.Detach();
            return oxa::result::NoError;
        }
    }
    // With key 0 no factory was looked up, so such a request ends in InterfaceNotSupported.
    if (factory) return factory->CreateInstance(self, id, out);
    return oxa::result::InterfaceNotSupported;
}

oxa::result_t ServiceCore::RegisterService(oxa::clsid_t clsid, const oxa::InterfaceIdList* ids, oxa::IObject* object) {
    // Two null pointers make a valid empty list, and such a service can be reached only by its
    // class id. One null pointer alone, or an end before the start, is refused.
    if (!object || !ids || (ids->first == nullptr) != (ids->last == nullptr) || ids->last < ids->first) {
        return oxa::result::InvalidArgument;
    }
    // Built before the lock, so copying the ids and taking the reference do not hold up other
    // callers.
    Publication entry{clsid, std::vector<oxa::iid_t>(ids->first, ids->last), RefPtr<oxa::IObject>(object)};
    RefPtr<oxa::IObject> replaced;
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return oxa::result::InvalidState;
    const auto it = std::find_if(published_.begin(), published_.end(), [clsid](const auto& p) { return p.clsid == clsid; });
    if (it != published_.end()) {
        replaced = std::move(it->object);
        // Replacing moves the class to the end. With A and B published, registering A again leaves
        // B, A, and an id listed by both now goes to B.
        published_.erase(it);
    }
    published_.push_back(std::move(entry));
    // `replaced` is released after the lock: declared before the guard, it dies after it.
    return oxa::result::NoError;
}

oxa::result_t ServiceCore::UnregisterService(oxa::clsid_t clsid) {
    // Declared before the guard, so the last reference is dropped after unlocking and a destructor
    // that calls the registry does not deadlock.
    RefPtr<oxa::IObject> removed;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find_if(published_.begin(), published_.end(), [clsid](const auto& p) { return p.clsid == clsid; });
    // Withdrawing what is not published succeeds: callers withdraw in turn and stop at a failure.
    if (it == published_.end()) return oxa::result::False;
    removed = std::move(it->object);
    published_.erase(it);
    return oxa::result::NoError;
}

oxa::result_t ServiceCore::RegisterFactory(oxa::clsid_t clsid, oxa::IObjectFactory* factory) {
    if (!factory) return oxa::result::InvalidArgument;
    RefPtr<oxa::IObjectFactory> replaced;
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down_) return oxa::result::InvalidState;
    // For a new class id this inserts an empty slot, so `replaced` stays null and one path serves
    // both adding and replacing.
    RefPtr<oxa::IObjectFactory>& slot = factories_[clsid];
    replaced = std::move(slot);
    slot.Reset(factory);
    return oxa::result::NoError;
}

oxa::result_t ServiceCore::UnregisterFactory(oxa::clsid_t clsid) {
    RefPtr<oxa::IObjectFactory> removed;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = factories_.find(clsid);
    if (it == factories_.end()) return oxa::result::False;
    removed = std::move(it->second);
    factories_.erase(it);
    return oxa::result::NoError;
}

oxa::result_t ServiceCore::GetFactory(oxa::clsid_t clsid, oxa::IObjectFactory** out) {
    if (!out) return oxa::result::InvalidArgument;
    *out = nullptr;
    // Answered ahead of the table and the shutdown test; after Shutdown the factory is still
    // handed out, but its CreateInstance fails because NewPool returns null.
    if (clsid == qv_sdk::kThreadPoolServiceClassId) {
        *out = new oxa::Object<PoolFactory>(weak_from_this());
        return oxa::result::NoError;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shut_down_) return oxa::result::InvalidState;
        const auto it = factories_.find(clsid);
        // The caller's reference is added under the lock, so a concurrent UnregisterFactory cannot
        // release the factory in between.
        if (it != factories_.end()) {
            *out = it->second.get();
            (*out)->AddRef();
            return oxa::result::NoError;
        }
    }
    // The system resolvers the network module's caching resolver factory asks for.
    if (clsid == kSystemAddressResolverClass || clsid == kSystemNameResolverClass) {
        // Reached only when the table has no entry, so a factory registered for one of these
        // classes takes precedence. mutex_ is already free while the module loads.
        return network_->GetFactory(nullptr, clsid, out);
    }
    return oxa::result::NotFound;
}

RootLocator::RootLocator(oxa::IServiceLocator*) : core_(std::make_shared<ServiceCore>()) {}

// Shuts down explicitly, because registries handed out earlier may still hold the core and would
// otherwise keep its threads and services running.
RootLocator::~RootLocator() { core_->Shutdown(); }

oxa::result_t RootLocator::GetInterface(oxa::iid_t id, oxa::clsid_t key, void** out) {
    // The locator is passed with each call rather than given to the core at construction, since
    // the core can outlive it.
    return core_->GetInterface(this, id, key, out);
}

oxa::result_t RootLocator::Shutdown() {
    core_->Shutdown();
    return oxa::result::NoError;
}

}  // namespace qv_service
