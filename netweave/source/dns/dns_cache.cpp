/*
 * Answers look-ups from the forward and reverse tables and records the outcomes that callers
 * report. A look-up either returns the table's answer at once or, when the same query is already
 * running, sleeps on the change event and looks again until an outcome appears or time runs out.
 * The success and failure methods write the table first and signal afterwards, which is what ends
 * those sleeps. Settings have their own lock, held for short copies and not across table calls.
 * Exceptions from look-ups and recording are traced and become result codes at the interface
 * methods.
 */
#include "dns_cache.h"

#include <algorithm>

#include "caching_resolvers.h"
#include "object_creation.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"

namespace netweave::dns {

namespace {

constexpr uint64_t kDefaultWait = 6000000000;  // 600 s
// A tick is 100 ns, the unit of the lifetimes, timeouts and deadlines here; only the change event
// counts in milliseconds.
constexpr uint64_t kTicksPerMillisecond = 10000;

// One overload for each kind of argument Trace is given: the two key types, a lifetime and a
// result code. The narrow string is written by pointer and length, so it needs no terminator.
void WriteArgument(oxa::TextFormatStream& stream, const oxa::u16string_t& text) { stream << text; }
void WriteArgument(oxa::TextFormatStream& stream, const oxa::string_t& text) {
    stream.WriteText(text.data(), text.size());
}
void WriteArgument(oxa::TextFormatStream& stream, uint64_t value) { stream << value; }
void WriteArgument(oxa::TextFormatStream& stream, int32_t value) { stream << value; }

}  // namespace

// Formats nothing unless the record is active, so a look-up costs little when tracing at this
// level is off.
template <typename Text>
void DnsCache::Trace(const char* text, const Text& argument) {
    oxa::TraceRecord record(GetTracer(), oxa::trace_level::Info);
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    stream << "dnscache\t" << text;
    WriteArgument(stream, argument);
}

// Maps the table's answers to trace text. Locked means that another caller's query is running, and
// NotFound that a failure is on record, as opposed to NotMatched, where nothing is known yet.
void DnsCache::TraceResult(oxa::result_t rc) {
    switch (rc) {
        case oxa::result::NoError: return Trace("found in cache", oxa::string_t());
        case oxa::result::NotMatched: return Trace("not found in cache - query resolver", oxa::string_t());
        case oxa::result::NotFound: return Trace("found in cache - wasn`t resolved", oxa::string_t());
        case oxa::result::Locked: return Trace("found in cache - query is in progress - waiting", oxa::string_t());
        default: return Trace("unspecified result ", rc);
    }
}

// A zero setting stands for the default of one day. The value is read anew for each recorded
// success, so changed settings apply from the next outcome on.
uint64_t DnsCache::SuccessLifetime() {
    std::lock_guard<std::recursive_mutex> lock(settings_mutex_);
    return settings_.successTtl != 0 ? settings_.successTtl : kOneDay;
}

// Works like SuccessLifetime, but a zero setting means one hour, so by default a failure is
// forgotten sooner than a success.
uint64_t DnsCache::FailureLifetime() {
    std::lock_guard<std::recursive_mutex> lock(settings_mutex_);
    return settings_.failureTtl != 0 ? settings_.failureTtl : kOneHour;
}

// The change counter is read before the table look-up, so an outcome recorded at any moment after
// the "in progress" answer ends the wait at once.
template <typename Table, typename Text, typename List>
oxa::result_t DnsCache::Lookup(Table& table, const Text& key, const hostlookup::CacheRequest& request, List* out,
                               const char* what) {
    Trace(what, key);
    uint64_t temporary;
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex_);
        // The placeholder for a running query gets the longer of the two lifetimes. With successes
        // at 0 and failures at one hour it gets one hour; the one-day default applies only when
        // both are zero.
        temporary = std::max(settings_.successTtl, settings_.failureTtl);
    }
    if (temporary == 0) temporary = kOneDay;
    Trace("InternalResolve FindEntryOrInsertTemporary with temporary TTL=", temporary);
    uint64_t seen = event_.Generation();
    oxa::result_t rc = table.FindEntryOrInsertTemporary(key, request, temporary, out);
    TraceResult(rc);
    // Everything but Locked is final for this call. On NotMatched the caller is the one to run the
    // query and report its outcome, which later wakes those who got Locked for the same key.
    if (rc != oxa::result::Locked) return rc;

    // Fixed once before the loop, so wake-ups caused by other keys do not extend the total wait. A
    // zero timeout selects the default of 600 s.
    const uint64_t deadline = CacheNow() + (request.timeout != 0 ? request.timeout : kDefaultWait);
    for (;;) {
        const uint64_t now = CacheNow();
        // Running out of time gives the same code as a recorded failure, so the caller cannot tell
        // the two apart by the result.
        if (now >= deadline) {
            rc = oxa::result::NotFound;
            break;
        }
        if (before_wait_) before_wait_();
        // Keeping the returned counter as the new `seen` means that an outcome recorded during the
        // look-up below ends the next wait at once. The division rounds down: 25000 remaining
        // ticks become 2 ms, and the loop then comes round again for the rest.
        seen = event_.WaitForChange(seen, (deadline - now) / kTicksPerMillisecond);
        // The event tells that some outcome was recorded, not which one, so the key has to be
        // looked up again. This look-up is the plain one, and a key still in progress sends the
        // loop back to waiting.
        rc = table.FindEntry(key, request, out);
        if (rc != oxa::result::Locked) break;
    }
    TraceResult(rc);
    return rc;
}

// The request and the output are checked before anything is traced or inserted, so an invalid call
// leaves no placeholder behind.
oxa::result_t DnsCache::ForwardLookup(const oxa::u16string_t& name, const hostlookup::CacheRequest* request,
                                      hostlookup::AddressList* out) {
    if (!request || !out) return oxa::result::InvalidArgument;
    try {
        return Lookup(forward_, name, *request, out, "forward resolution of ");
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
}

oxa::result_t DnsCache::ReverseLookup(const oxa::string_t& address, const hostlookup::CacheRequest* request,
                                      hostlookup::NameList* out) {
    if (!request || !out) return oxa::result::InvalidArgument;
    try {
        return Lookup(reverse_, address, *request, out, "reverse lookup of ");
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
}

oxa::result_t DnsCache::ForwardSucceeded(const oxa::u16string_t& name, const hostlookup::CacheRequest* request,
                                         const hostlookup::AddressList& addresses) {
    if (!request) return oxa::result::InvalidArgument;
    try {
        Trace("succeeded forward resolution of ", name);
        // The lifetime is fetched as an argument, so the settings lock is already released when
        // the table starts its work.
        forward_.RecordSuccess(name, *request, addresses, SuccessLifetime());
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
    // Signalling has to follow the recording: a waiter woken earlier could still find the query in
    // progress and go back to sleep with nothing left to wake it.
    event_.Signal();
    return oxa::result::NoError;
}

oxa::result_t DnsCache::ForwardFailed(const oxa::u16string_t& name, const hostlookup::CacheRequest* request) {
    if (!request) return oxa::result::InvalidArgument;
    try {
        Trace("failed forward resolution of ", name);
        // A failure is stored like an answer, with its own lifetime, and waiters wake to NotFound
        // instead of sleeping until their deadline.
        forward_.RecordFailure(name, *request, FailureLifetime());
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
    event_.Signal();
    return oxa::result::NoError;
}

oxa::result_t DnsCache::ReverseSucceeded(const oxa::string_t& address, const hostlookup::CacheRequest* request,
                                         const hostlookup::NameList& names) {
    if (!request) return oxa::result::InvalidArgument;
    try {
        Trace("succeeded reverse lookup of ", address);
        reverse_.RecordSuccess(address, *request, names, SuccessLifetime());
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
    event_.Signal();
    return oxa::result::NoError;
}

oxa::result_t DnsCache::ReverseFailed(const oxa::string_t& address, const hostlookup::CacheRequest* request) {
    if (!request) return oxa::result::InvalidArgument;
    try {
        Trace("failed reverse lookup of ", address);
        reverse_.RecordFailure(address, *request, FailureLifetime());
    } catch (...) {
        return oxa::TraceCurrentExceptionOnObject(*this);
    }
    event_.Signal();
    return oxa::result::NoError;
}

oxa::result_t DnsCache::SetSettings(const hostlookup::DnsCacheSettings* settings) {
    if (!settings) return oxa::result::InvalidArgument;
    {
        std::lock_guard<std::recursive_mutex> lock(settings_mutex_);
        settings_ = *settings;
    }
    // The tables are resized after the settings lock is released, from the caller's structure
    // rather than the stored copy, so no table work runs under that lock.
    forward_.SetCapacity(settings->forwardCapacity);
    reverse_.SetCapacity(settings->reverseCapacity);
    return oxa::result::NoError;
}

oxa::result_t DnsCache::GetSettings(hostlookup::DnsCacheSettings* settings) {
    if (!settings) return oxa::result::InvalidArgument;
    std::lock_guard<std::recursive_mutex> lock(settings_mutex_);
    *settings = settings_;
    return oxa::result::NoError;
}

// Empties both tables and leaves the settings as they are.
oxa::result_t DnsCache::Clear() {
    forward_.Clear();
    reverse_.Clear();
    return oxa::result::NoError;
}

// The output is cleared before `inner` is checked, so a failing call with a valid `out` leaves
// null there and not a stale pointer.
oxa::result_t DnsCache::CreateForwardResolver(hostlookup::IForwardResolver* inner,
                                              hostlookup::IForwardResolver** out) {
    if (!out) return oxa::result::InvalidArgument;
    *out = nullptr;
    if (!inner) return oxa::result::InvalidArgument;
    // The new resolver gets this cache as its observer, through which it can look up names and
    // report outcomes. A failed initialisation is returned without a trace.
    return CreateInitialized<CachingForwardResolver>(GetServiceLocator(), hostlookup::IForwardResolver::iid,
                                                     reinterpret_cast<void**>(out), InitFailure::kSilent,
                                                     static_cast<hostlookup::IResolveObserver*>(this), inner);
}

oxa::result_t DnsCache::CreateReverseResolver(hostlookup::IReverseResolver* inner,
                                              hostlookup::IReverseResolver** out) {
    if (!out) return oxa::result::InvalidArgument;
    *out = nullptr;
    if (!inner) return oxa::result::InvalidArgument;
    return CreateInitialized<CachingReverseResolver>(GetServiceLocator(), hostlookup::IReverseResolver::iid,
                                                     reinterpret_cast<void**>(out), InitFailure::kSilent,
                                                     static_cast<hostlookup::IResolveObserver*>(this), inner);
}

}  // namespace netweave::dns
