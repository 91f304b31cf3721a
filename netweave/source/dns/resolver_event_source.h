#pragma once

// The observable side of a system resolver: it keeps its subscribers and passes the two success
// reports on to them. The system resolvers never report, so the subscription only ties the
// lifetimes of a caching resolver's cache and its inner resolver together.

#include <optional>
#include <vector>

#include "hostlookup/IResolveObserver.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/system/sync/rw_lock.h"

namespace netweave::dns {

class ResolverEventSource : public oxa::ObjectRootEx<oxa::FullServiceStrategy>,
                            public hostlookup::IResolveObservable,
                            public hostlookup::IResolveObserver {
public:
    using Interfaces = oxa::Interfaces<hostlookup::IResolveObservable, hostlookup::IResolveObserver>;

    explicit ResolverEventSource(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}
    ~ResolverEventSource();

    // Makes the subscriber lock: 0, or the lock failure's code.
    oxa::result_t Initialize();

    oxa::result_t Subscribe(hostlookup::IResolveObserver* observer) override;
    oxa::result_t Unsubscribe(hostlookup::IResolveObserver* observer) override;

    oxa::result_t ForwardLookup(const oxa::u16string_t&, const hostlookup::CacheRequest*,
                                hostlookup::AddressList*) override;
    oxa::result_t ReverseLookup(const oxa::string_t&, const hostlookup::CacheRequest*, hostlookup::NameList*) override;
    oxa::result_t ForwardFailed(const oxa::u16string_t&, const hostlookup::CacheRequest*) override;
    oxa::result_t ReverseFailed(const oxa::string_t&, const hostlookup::CacheRequest*) override;
    // The last negative answer of a subscriber, else 0.
    oxa::result_t ForwardSucceeded(const oxa::u16string_t& name, const hostlookup::CacheRequest* request,
                                   const hostlookup::AddressList& addresses) override;
    oxa::result_t ReverseSucceeded(const oxa::string_t& address, const hostlookup::CacheRequest* request,
                                   const hostlookup::NameList& names) override;

private:
    template <typename Call>
    oxa::result_t Broadcast(Call call);

    std::optional<oxa::RwLock> lock_;
    std::vector<oxa::RefPtr<hostlookup::IResolveObserver>> subscribers_;
};

}  // namespace netweave::dns
