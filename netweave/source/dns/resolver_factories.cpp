/*
 * Supplies creation functions for the module's name resolution objects and a factory that
 * assembles caching resolvers. The system resolvers and the cache are each built directly and
 * initialized in one step. A caching resolver instead takes a route through the locator: its
 * registry yields a factory, that factory makes the inner resolver, and the DNS cache wraps the
 * result. Nothing is stored between calls, so each request looks its services up again.
 */
#include "resolver_factories.h"

#include "dns_cache.h"
#include "hostlookup/IDnsCache.h"
#include "netweave/module_classes.h"
#include "object_creation.h"
#include "oxa/rtl/factory_registry.h"
#include "system_resolvers.h"

namespace netweave::dns {

namespace {

template <typename Impl>
oxa::result_t Create(oxa::IServiceLocator* locator, oxa::IObject** out) {
    return CreateInitialized<Impl>(locator, 0, reinterpret_cast<void**>(out), InitFailure::kTraced);
}

// The inner resolver comes from the factory the host registered for `clsid`; the cache makes the
// caching resolver around it and keeps its own references.
template <typename Resolver, typename MakeCaching>
oxa::result_t CreateCaching(oxa::IServiceLocator* locator, oxa::clsid_t clsid, Resolver** out, MakeCaching make) {
    // Declared outside the inner block so that it survives it, while the registry and factory
    // references are dropped before the cache is asked for.
    oxa::RefPtr<Resolver> inner;
    {
        oxa::RefPtr<oxa::IObjectFactoryRegistry> registry;
        oxa::result_t rc = oxa::GetService(locator, registry);
        if (oxa::Failed(rc)) return rc;
        // A call that reports success but leaves the pointer null ends as Unexpected, here and in
        // the checks below, so the next step never dereferences null.
        if (!registry) return oxa::result::Unexpected;
        oxa::RefPtr<oxa::IObjectFactory> factory;
        rc = registry->GetFactory(clsid, factory.Out());
        if (oxa::Failed(rc)) return rc;
        if (!factory) return oxa::result::Unexpected;
        rc = factory->CreateInstance(locator, Resolver::iid, inner.OutVoid());
        if (oxa::Failed(rc)) return rc;
        if (!inner) return oxa::result::Unexpected;
    }
    oxa::RefPtr<hostlookup::IDnsCache> cache;
    const oxa::result_t rc = oxa::GetService(locator, cache);
    if (oxa::Failed(rc)) return rc;
    if (!cache) return oxa::result::Unexpected;
    return make(cache.get(), inner.get(), out);
}

}  // namespace

oxa::result_t CreateSystemHostAddressResolver(oxa::IServiceLocator* locator, oxa::IObject** out) {
    return Create<SystemHostAddressResolver>(locator, out);
}

oxa::result_t CreateSystemHostNameResolver(oxa::IServiceLocator* locator, oxa::IObject** out) {
    return Create<SystemHostNameResolver>(locator, out);
}

oxa::result_t CreateDnsCache(oxa::IServiceLocator* locator, oxa::IObject** out) {
    return Create<DnsCache>(locator, out);
}

// The result slot is cleared before the other arguments are judged, so a null locator or an
// unsupported id leaves null behind, not the caller's old value.
oxa::result_t CachingResolverFactory::CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t id, void** out) {
    if (!out) return oxa::result::InvalidArgument;
    *out = nullptr;
    if (!locator) return oxa::result::InvalidArgument;
    // The id decides the real type of the slot: after this match `out` may be treated as a pointer
    // to IForwardResolver, the type the cache writes.
    if (id == hostlookup::IForwardResolver::iid) {
        return CreateCaching(locator, classes::SystemHostAddressResolver,
                             reinterpret_cast<hostlookup::IForwardResolver**>(out),
                             [](hostlookup::IDnsCache* cache, hostlookup::IForwardResolver* inner,
                                hostlookup::IForwardResolver** made) {
                                 return cache->CreateForwardResolver(inner, made);
                             });
    }
    if (id == hostlookup::IReverseResolver::iid) {
        return CreateCaching(locator, classes::SystemHostNameResolver,
                             reinterpret_cast<hostlookup::IReverseResolver**>(out),
                             [](hostlookup::IDnsCache* cache, hostlookup::IReverseResolver* inner,
                                hostlookup::IReverseResolver** made) {
                                 return cache->CreateReverseResolver(inner, made);
                             });
    }
    return oxa::result::InterfaceNotSupported;
}

}  // namespace netweave::dns
