/*
 * Keeps a list of observers and passes each successful resolution on to them. Subscribing and
 * unsubscribing take the lock exclusively, while broadcasts share it, so several events can be
 * delivered at the same time. The lock is made by Initialize, which has to succeed before the
 * other calls that use the list. Look-ups and failures are not relayed and answer NotImplemented.
 */
#include "resolver_event_source.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "oxa/rtl/exceptions.h"

namespace netweave::dns {

// Releases the subscribers while the lock still exists. If Initialize never succeeded, there is no
// lock and the reset does nothing.
ResolverEventSource::~ResolverEventSource() {
    subscribers_.clear();
    lock_.reset();
}

oxa::result_t ResolverEventSource::Initialize() {
    try {
        // Constructing the lock may fail with a result code, which is handed back; other
        // exceptions pass through to the caller.
        lock_.emplace();
    } catch (const oxa::ResultCodeException& e) {
        return e.code;
    }
    return oxa::result::NoError;
}

oxa::result_t ResolverEventSource::Subscribe(hostlookup::IResolveObserver* observer) {
    if (!observer) return oxa::result::InvalidArgument;
    try {
        std::unique_lock<oxa::RwLock> guard(*lock_);
        // Duplicates are not looked for: an observer subscribed twice hears each event twice and
        // takes two Unsubscribe calls to remove.
        subscribers_.emplace_back(observer);
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
    return oxa::result::NoError;
}

oxa::result_t ResolverEventSource::Unsubscribe(hostlookup::IResolveObserver* observer) {
    // Declared outside the guarded block so that the reference is dropped after the lock is
    // released. Dropping it may run the observer's destructor, which should not happen under the
    // exclusive lock.
    oxa::RefPtr<hostlookup::IResolveObserver> removed;
    try {
        std::unique_lock<oxa::RwLock> guard(*lock_);
        const auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                                     [observer](const auto& held) { return held.get() == observer; });
        // An unknown observer, null included, gives False and leaves the list unchanged.
        if (it == subscribers_.end()) return oxa::result::False;
        removed = std::move(*it);
        subscribers_.erase(it);
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
    return oxa::result::NoError;
}

// Calls every subscriber in order of subscription even after one returns a failure, and reports
// the last failure seen. An exception ends the round early. The shared lock is held during the
// calls, so an observer must not subscribe or unsubscribe from inside one: that would wait for a
// lock its own thread is holding.
template <typename Call>
oxa::result_t ResolverEventSource::Broadcast(Call call) {
    oxa::result_t last_failure = oxa::result::NoError;
    try {
        std::shared_lock<oxa::RwLock> guard(*lock_);
        for (const auto& subscriber : subscribers_) {
            const oxa::result_t rc = call(subscriber.get());
            if (oxa::Failed(rc)) last_failure = rc;
        }
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
    return last_failure;
}

oxa::result_t ResolverEventSource::ForwardLookup(const oxa::u16string_t&, const hostlookup::CacheRequest*,
                                                 hostlookup::AddressList*) {
    return oxa::result::NotImplemented;
}
oxa::result_t ResolverEventSource::ReverseLookup(const oxa::string_t&, const hostlookup::CacheRequest*,
                                                 hostlookup::NameList*) {
    return oxa::result::NotImplemented;
}
oxa::result_t ResolverEventSource::ForwardFailed(const oxa::u16string_t&, const hostlookup::CacheRequest*) {
    return oxa::result::NotImplemented;
}
oxa::result_t ResolverEventSource::ReverseFailed(const oxa::string_t&, const hostlookup::CacheRequest*) {
    return oxa::result::NotImplemented;
}

oxa::result_t ResolverEventSource::ForwardSucceeded(const oxa::u16string_t& name,
                                                    const hostlookup::CacheRequest* request,
                                                    const hostlookup::AddressList& addresses) {
    // Capturing by reference is enough, because Broadcast finishes all its calls before it
    // returns.
    return Broadcast([&](hostlookup::IResolveObserver* s) { return s->ForwardSucceeded(name, request, addresses); });
}

oxa::result_t ResolverEventSource::ReverseSucceeded(const oxa::string_t& address,
                                                    const hostlookup::CacheRequest* request,
                                                    const hostlookup::NameList& names) {
    return Broadcast([&](hostlookup::IResolveObserver* s) { return s->ReverseSucceeded(address, request, names); });
}

}  // namespace netweave::dns
