#pragma once

// What the module's class table hands out for name resolution: creation of the system resolvers
// and the DNS cache, and the one caching resolver factory of the process.

#include "oxa/rtl/object.h"
#include "oxa/rtl/object_impl.h"

namespace netweave::dns {

// Each gives the new object's primary interface with one reference, or a failure code.
oxa::result_t CreateSystemHostAddressResolver(oxa::IServiceLocator* locator, oxa::IObject** out);
oxa::result_t CreateSystemHostNameResolver(oxa::IServiceLocator* locator, oxa::IObject** out);
oxa::result_t CreateDnsCache(oxa::IServiceLocator* locator, oxa::IObject** out);

// Joins the system resolver the host registers and the DNS cache the host offers into one
// caching resolver per call.
class CachingResolverFactory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::IObjectFactory {
public:
    using Interfaces = oxa::Interfaces<oxa::IObjectFactory>;

    oxa::result_t CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t id, void** out) override;
};

}  // namespace netweave::dns
