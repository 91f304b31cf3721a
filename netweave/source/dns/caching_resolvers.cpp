/*
 * Puts a cache in front of another resolver. Resolve first asks the cache; only NotMatched leads
 * to the inner resolver, whose outcome is then reported back under the same key and request. The
 * time-out methods keep a local copy in step with the inner resolver, because every cache request
 * carries that value.
 */
#include "caching_resolvers.h"

#include "hostlookup/IResolverTimeout.h"
#include "oxa/rtl/exceptions.h"

namespace netweave::dns {

template <typename Inner>
oxa::result_t CachingResolverBase<Inner>::Initialize() {
    oxa::RefPtr<hostlookup::IResolveObservable> observable;
    // Being observable is optional and a missing interface is skipped, but a failed Subscribe ends
    // initialisation. The time-out interface queried afterwards is mandatory.
    if (oxa::Succeeded(oxa::Query(inner_.get(), observable)) && observable) {
        const oxa::result_t rc = observable->Subscribe(cache_.get());
        if (oxa::Failed(rc)) return rc;
    }
    oxa::RefPtr<hostlookup::IResolverTimeout> timeout;
    const oxa::result_t queried = oxa::Query(inner_.get(), timeout);
    if (oxa::Failed(queried)) return queried;
    uint32_t value = 0;
    const oxa::result_t got = timeout->GetTimeout(&value);
    if (oxa::Failed(got)) return got;
    timeout_.store(value);
    return oxa::result::NoError;
}

template <typename Inner>
CachingResolverBase<Inner>::~CachingResolverBase() {
    oxa::RefPtr<hostlookup::IResolveObservable> observable;
    // The destructor body runs before cache_ and inner_ drop their references, so both objects are
    // still alive for this call.
    if (oxa::Succeeded(oxa::Query(inner_.get(), observable)) && observable) observable->Unsubscribe(cache_.get());
}

template <typename Inner>
oxa::result_t CachingResolverBase<Inner>::ReceiveTimeout(const uint32_t* timeout) {
    if (!timeout) return oxa::result::InvalidArgument;
    // Stored before the inner resolver is asked, so later cache requests use the new value even
    // when forwarding fails and the caller gets an error.
    timeout_.store(*timeout);
    oxa::RefPtr<hostlookup::IResolverTimeoutReceiver> receiver;
    const oxa::result_t rc = oxa::Query(inner_.get(), receiver);
    if (oxa::Failed(rc)) return rc;
    return receiver->SetTimeout(timeout);
}

template <typename Inner>
oxa::result_t CachingResolverBase<Inner>::StoreTimeout(const uint32_t* timeout) {
    if (!timeout) return oxa::result::InvalidArgument;
    timeout_.store(*timeout);
    oxa::RefPtr<hostlookup::IResolverTimeout> inner;
    // Forwards through IResolverTimeout, where ReceiveTimeout uses IResolverTimeoutReceiver; an
    // inner resolver may support one and not the other.
    const oxa::result_t rc = oxa::Query(inner_.get(), inner);
    if (oxa::Failed(rc)) return rc;
    return inner->SetTimeout(timeout);
}

template <typename Inner>
oxa::result_t CachingResolverBase<Inner>::LoadTimeout(uint32_t* timeout) {
    if (!timeout) return oxa::result::InvalidArgument;
    oxa::RefPtr<hostlookup::IResolverTimeout> inner;
    oxa::result_t rc = oxa::Query(inner_.get(), inner);
    if (oxa::Failed(rc)) return rc;
    rc = inner->GetTimeout(timeout);
    if (oxa::Failed(rc)) return rc;
    // The inner resolver's value wins: reading it also refreshes the copy, which picks up a change
    // made directly on the inner object.
    timeout_.store(*timeout);
    return oxa::result::NoError;
}

// The member definitions are visible only in this source file, so both bases used by the derived
// resolvers must be instantiated here. Another Inner type needs its own line or it will not link.
template class CachingResolverBase<hostlookup::IForwardResolver>;
template class CachingResolverBase<hostlookup::IReverseResolver>;

// The inner resolver fills a list of the resolver's own, so exactly its answer is recorded, and
// the caller's earlier contents neither reach the cache nor count against maxCount.
oxa::result_t CachingForwardResolver::Resolve(const oxa::u16string_t& hostName, const uint32_t* maxCount,
                                              hostlookup::AddressList* addresses) {
    if (!addresses) return oxa::result::InvalidArgument;
    // A null maxCount becomes 0, which the cache table treats as no limit. With *maxCount = 5 the
    // request is {5, 0, current time-out}; the middle 0 is the variant, which forward lookups do
    // not use.
    const hostlookup::CacheRequest request{maxCount ? *maxCount : 0, 0, timeout_.load()};
    try {
        const oxa::result_t cached = cache_->ForwardLookup(hostName, &request, addresses);
        // Hits, remembered failures and a key locked by another caller all return here without
        // asking the inner resolver.
        if (cached != oxa::result::NotMatched) return cached;
        // Uses the caller's allocator so that the final swap exchanges two lists with the same
        // one.
        hostlookup::AddressList resolved(addresses->allocator());
        const oxa::result_t rc = inner_->Resolve(hostName, maxCount, &resolved);
        if (oxa::Failed(rc)) {
            // DnsCacheTable marks a missed key as in progress and answers Locked for it meanwhile,
            // so a failure has to be reported too, not just a success.
            cache_->ForwardFailed(hostName, &request);
            return rc;
        }
        // Must come before the swap, after which `resolved` holds the caller's old contents.
        cache_->ForwardSucceeded(hostName, &request, resolved);
        addresses->swap(resolved);
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
    return oxa::result::NoError;
}

oxa::result_t CachingReverseResolver::Resolve(const oxa::string_t& address,
                                              const hostlookup::ReverseLookupOptions* options,
                                              hostlookup::NameList* names) {
    if (!names) return oxa::result::InvalidArgument;
    // Null options mean no limit and variant 0. The table keys entries by address and by whether
    // variant is non-zero, so the two kinds of answer are cached apart.
    const hostlookup::CacheRequest request{options ? options->maxCount : 0,
                                           static_cast<uint8_t>(options ? options->variant : 0), timeout_.load()};
    try {
        const oxa::result_t cached = cache_->ReverseLookup(address, &request, names);
        if (cached != oxa::result::NotMatched) return cached;
        hostlookup::NameList resolved(names->allocator());
        const oxa::result_t rc = inner_->Resolve(address, options, &resolved);
        if (oxa::Failed(rc)) {
            cache_->ReverseFailed(address, &request);
            return rc;
        }
        cache_->ReverseSucceeded(address, &request, resolved);
        names->swap(resolved);
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
    return oxa::result::NoError;
}

}  // namespace netweave::dns
