/*
 * Declares the resolver object that the module's factory creates. Its three public operations
 * differ only in their parameters and share one private Resolve, which reaches the system through
 * a replaceable function.
 */
#pragma once

#include <netdb.h>

#include "IHostResolver.h"
#include "oxa/rtl/service_strategy.h"

namespace hostquery {

class HostResolver : public IHostResolverAlt, public oxa::ObjectRootEx<oxa::FullServiceStrategy> {
public:
    using Interfaces = oxa::Interfaces<IHostResolverAlt>;

    explicit HostResolver(oxa::IServiceLocator* locator);
    ~HostResolver();

    oxa::result_t resolveDefault(const oxa::string_t& host, AddressList& list) override;
    oxa::result_t resolveWithTimeout(const oxa::string_t& host, AddressList& list, uint32_t timeout) override;
    oxa::result_t resolveAlt(const oxa::string_t& host, uint32_t timeout, AddressList& list,
                             uint32_t* reserved) override;

private:
    oxa::result_t Resolve(const oxa::string_t& host, AddressList& list);

    oxa::RefPtr<oxa::ITracer> own_tracer_;
};

// The system resolver the objects call: getaddrinfo unless replaced.
using GetAddrInfoFunction = int (*)(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
// Null puts getaddrinfo back. The setting also reaches resolvers that already exist, and a
// replacement must return lists that freeaddrinfo can release.
void SetGetAddrInfo(GetAddrInfoFunction function);

// A new factory of HostResolver for every call.
oxa::result_t GetHostResolverFactory(oxa::IServiceLocator* locator, oxa::IObjectFactory** factory);

}  // namespace hostquery
