/*
 * Declares one object that serves its users through four interfaces over the same state. A look-up
 * that answers NotMatched makes its caller responsible for the query, and the matching success or
 * failure method closes it, so each key goes from look-up to outcome through a pair of calls with
 * the same request. Initialize comes before any of this, as waiting and signalling both need the
 * event it prepares.
 */
#pragma once

// The shared DNS cache: two tables, the settings and the change event on which askers wait for a
// query somebody else runs. It resolves nothing itself; the caching resolvers it makes ask it
// first and their inner resolver only on a miss.

#include <functional>
#include <mutex>

#include "cache_table.h"
#include "change_event.h"
#include "hostlookup/IDnsCache.h"
#include "hostlookup/IResolveObserver.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"

namespace netweave::dns {

// Both lifetimes are in 100 ns ticks: 864000000000 / 10000000 is 86400 s, and 36000000000 gives
// 3600 s.
inline constexpr uint64_t kOneDay = 864000000000;
inline constexpr uint64_t kOneHour = 36000000000;

// The observer interface is how resolvers talk to the cache, and the two settings interfaces share
// one pair of methods. Tables, settings and event each do their own locking, so there is no lock
// over the object as a whole.
class DnsCache : public oxa::ObjectRootEx<oxa::FullServiceStrategy>,
                 public hostlookup::IDnsCache,
                 public hostlookup::IDnsCacheSettingsReceiver,
                 public hostlookup::IDnsCacheSettings,
                 public hostlookup::IResolveObserver {
public:
    using Interfaces = oxa::Interfaces<hostlookup::IDnsCache, hostlookup::IDnsCacheSettingsReceiver,
                                       hostlookup::IDnsCacheSettings, hostlookup::IResolveObserver>;

    explicit DnsCache(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

    // Can fail, which a constructor could report only by throwing; the object is not ready for use
    // until this returns success.
    oxa::result_t Initialize() { return event_.Initialize(); }

    // A null inner resolver or output gives InvalidArgument.
    oxa::result_t CreateForwardResolver(hostlookup::IForwardResolver* inner,
                                        hostlookup::IForwardResolver** out) override;
    oxa::result_t CreateReverseResolver(hostlookup::IReverseResolver* inner,
                                        hostlookup::IReverseResolver** out) override;
    oxa::result_t Clear() override;

    // Both settings interfaces.
    oxa::result_t SetSettings(const hostlookup::DnsCacheSettings* settings) override;
    oxa::result_t GetSettings(hostlookup::DnsCacheSettings* settings) override;

    // May block up to the request's timeout while another caller's query for the same name runs.
    oxa::result_t ForwardLookup(const oxa::u16string_t& name, const hostlookup::CacheRequest* request,
                                hostlookup::AddressList* out) override;
    oxa::result_t ReverseLookup(const oxa::string_t& address, const hostlookup::CacheRequest* request,
                                hostlookup::NameList* out) override;
    // Reporting a failure matters as much as reporting a success: without either, waiters for the
    // name sleep until their deadline.
    oxa::result_t ForwardFailed(const oxa::u16string_t& name, const hostlookup::CacheRequest* request) override;
    oxa::result_t ReverseFailed(const oxa::string_t& address, const hostlookup::CacheRequest* request) override;
    oxa::result_t ForwardSucceeded(const oxa::u16string_t& name, const hostlookup::CacheRequest* request,
                                   const hostlookup::AddressList& addresses) override;
    oxa::result_t ReverseSucceeded(const oxa::string_t& address, const hostlookup::CacheRequest* request,
                                   const hostlookup::NameList& names) override;

    // Runs after a waiter read "in progress" and before it sleeps.
    void SetBeforeWaitHookForTesting(std::function<void()> hook) { before_wait_ = std::move(hook); }
    ForwardTable& forward_table() { return forward_; }
    ReverseTable& reverse_table() { return reverse_; }

private:
    // Shared by both directions, which differ in table, key type, list type and the trace text in
    // `what`.
    template <typename Table, typename Text, typename List>
    oxa::result_t Lookup(Table& table, const Text& key, const hostlookup::CacheRequest& request, List* out,
                         const char* what);
    template <typename Text>
    void Trace(const char* text, const Text& argument);
    void TraceResult(oxa::result_t rc);
    uint64_t SuccessLifetime();
    uint64_t FailureLifetime();

    // Guards settings_ and nothing else.
    std::recursive_mutex settings_mutex_;
    // Kept as given, zeros included; the defaults are filled in where a lifetime is read, so
    // GetSettings returns what was set.
    hostlookup::DnsCacheSettings settings_;
    ForwardTable forward_;
    ReverseTable reverse_;
    // Serves both tables, so a reverse outcome also wakes forward waiters, which look again and go
    // back to sleep.
    ChangeEvent event_;
    // Read without a lock, so it has to be set before other threads start look-ups. Empty means no
    // call.
    std::function<void()> before_wait_;
};

}  // namespace netweave::dns
