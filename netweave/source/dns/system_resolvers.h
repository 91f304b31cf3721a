#pragma once

// The system host resolvers: names to address texts and addresses to names through getaddrinfo
// and getnameinfo, international names travelling in their "xn--" form.

#include <mutex>

#include "hostlookup/IForwardResolver.h"
#include "hostlookup/IResolveObserver.h"
#include "hostlookup/IReverseResolver.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "timeout_sides.h"

namespace netweave::dns {

// What both resolvers share: the stored time-out, which no look-up reads, and the observable side
// of an event source of their own.
class SystemResolverBase : public oxa::ObjectRootEx<oxa::FullServiceStrategy>,
                           public TimeoutReceiverSide,
                           public TimeoutSide,
                           public hostlookup::IResolveObservable {
public:
    explicit SystemResolverBase(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

    // Makes the event source: 0, or the failure's code.
    oxa::result_t Initialize();

    oxa::result_t Subscribe(hostlookup::IResolveObserver* observer) override;
    oxa::result_t Unsubscribe(hostlookup::IResolveObserver* observer) override;

protected:
    ~SystemResolverBase() = default;

    oxa::result_t ReceiveTimeout(const uint32_t* timeout) override;
    oxa::result_t StoreTimeout(const uint32_t* timeout) override;
    oxa::result_t LoadTimeout(uint32_t* timeout) override;

private:
    std::recursive_mutex mutex_;
    uint32_t timeout_ = 0;
    oxa::RefPtr<hostlookup::IResolveObservable> events_;
};

class SystemHostAddressResolver : public SystemResolverBase, public hostlookup::IForwardResolver {
public:
    using Interfaces = oxa::Interfaces<hostlookup::IForwardResolver, hostlookup::IResolverTimeoutReceiver,
                                       hostlookup::IResolverTimeout, hostlookup::IResolveObservable>;
    using SystemResolverBase::SystemResolverBase;

    oxa::result_t Resolve(const oxa::u16string_t& hostName, const uint32_t* maxCount,
                          hostlookup::AddressList* addresses) override;
};

class SystemHostNameResolver : public SystemResolverBase, public hostlookup::IReverseResolver {
public:
    using Interfaces = oxa::Interfaces<hostlookup::IReverseResolver, hostlookup::IResolverTimeoutReceiver,
                                       hostlookup::IResolverTimeout, hostlookup::IResolveObservable>;
    using SystemResolverBase::SystemResolverBase;

    oxa::result_t Resolve(const oxa::string_t& address, const hostlookup::ReverseLookupOptions* options,
                          hostlookup::NameList* names) override;
};

}  // namespace netweave::dns
