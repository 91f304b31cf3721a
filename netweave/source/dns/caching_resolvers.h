/*
 * Declares a shared base that owns the cache, the inner resolver and the time-out copy, and two
 * thin classes that add forward and reverse lookup. A resolver is constructed first and then needs
 * Initialize to succeed before use, since that step subscribes the cache and loads the time-out.
 */
#pragma once

// Resolvers that answer from the DNS cache and ask their inner resolver only on a miss.

#include <atomic>

#include "hostlookup/IForwardResolver.h"
#include "hostlookup/IResolveObserver.h"
#include "hostlookup/IReverseResolver.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "timeout_sides.h"

namespace netweave::dns {

// Inner is the resolver interface being wrapped, and each derived class implements that same
// interface, so a caching resolver can stand wherever a plain one is expected.
template <typename Inner>
class CachingResolverBase : public oxa::ObjectRootEx<oxa::FullServiceStrategy>,
                            public TimeoutReceiverSide,
                            public TimeoutSide {
public:
    // Only stores its arguments; work that can fail is left to Initialize, which can return a
    // result code.
    CachingResolverBase(oxa::IServiceLocator* locator, hostlookup::IResolveObserver* cache, Inner* inner)
        : ObjectRootEx(locator), cache_(cache), inner_(inner) {}

    // Subscribes the cache to an observable inner resolver and copies the inner time-out.
    oxa::result_t Initialize();

protected:
    // Undoes the subscription made by Initialize.
    ~CachingResolverBase();

    oxa::result_t ReceiveTimeout(const uint32_t* timeout) override;
    oxa::result_t StoreTimeout(const uint32_t* timeout) override;
    oxa::result_t LoadTimeout(uint32_t* timeout) override;

    // Held by reference for the resolver's whole life, because the destructor still needs both
    // objects to unsubscribe.
    oxa::RefPtr<hostlookup::IResolveObserver> cache_;
    oxa::RefPtr<Inner> inner_;
    // Atomic because Resolve reads it without a lock while a time-out call may be writing it. It
    // is 0 until Initialize copies the inner value.
    std::atomic<uint32_t> timeout_{0};
};

class CachingForwardResolver : public CachingResolverBase<hostlookup::IForwardResolver>,
                               public hostlookup::IForwardResolver {
public:
    using Interfaces = oxa::Interfaces<hostlookup::IForwardResolver, hostlookup::IResolverTimeoutReceiver,
                                       hostlookup::IResolverTimeout>;
    using CachingResolverBase::CachingResolverBase;

    // The caller's list is replaced by the answer, cached or new.
    oxa::result_t Resolve(const oxa::u16string_t& hostName, const uint32_t* maxCount,
                          hostlookup::AddressList* addresses) override;
};

class CachingReverseResolver : public CachingResolverBase<hostlookup::IReverseResolver>,
                               public hostlookup::IReverseResolver {
public:
    using Interfaces = oxa::Interfaces<hostlookup::IReverseResolver, hostlookup::IResolverTimeoutReceiver,
                                       hostlookup::IResolverTimeout>;
    using CachingResolverBase::CachingResolverBase;

    // As with the forward resolver, a new answer replaces the contents of `names` instead of being
    // appended.
    oxa::result_t Resolve(const oxa::string_t& address, const hostlookup::ReverseLookupOptions* options,
                          hostlookup::NameList* names) override;
};

}  // namespace netweave::dns
