/*
 * Turns a host name into address texts with getaddrinfo and appends them to the caller's list. The
 * public operations all end in Resolve, which calls the system through a process-wide function
 * pointer that SetGetAddrInfo can swap. A failed look-up leaves the list alone, and an exception
 * while appending cuts it back to its former length. After success the whole list is stripped of
 * repeats, including entries the caller had put there before.
 */
#include "host_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/trace.h"

namespace hostquery {

namespace {

// Atomic because the pointer is shared by every resolver in the process; Resolve loads it once per
// call, so a swap takes effect from the next look-up.
std::atomic<GetAddrInfoFunction> g_getaddrinfo{::getaddrinfo};

constexpr oxa::result_t kUnspecified = oxa::result::Code(0x8000004b);
constexpr uint32_t kDefaultTimeout = 5000;

void TraceAddress(oxa::ITracer* tracer, const char* text, const void* address) {
    oxa::TraceRecord record(tracer, oxa::trace_level::Info);
    if (!record.active()) return;
    // Room for "0x", two digits per byte and the closing zero: 19 characters where a pointer has 8
    // bytes.
    char hex[2 + 2 * sizeof(uintptr_t) + 1];
    std::snprintf(hex, sizeof hex, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(address));
    oxa::TextFormatStream(record) << text << hex;
}

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Keeps the first of equal texts, in order, over the whole list.
void DropRepeats(AddressList& list) {
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        bool seen = false;
        for (size_t j = 0; j < kept && !seen; ++j) seen = list[j] == list[i];
        if (seen) continue;
        // The repeat swapped out lands at i, which the scan has passed, and is cut off by the
        // resize. For {x, x, a}, a moves to slot 1 and the list shrinks to 2.
        if (i != kept) list[kept].swap(list[i]);
        ++kept;
    }
    list.resize(kept);
}

}  // namespace

void SetGetAddrInfo(GetAddrInfoFunction function) { g_getaddrinfo.store(function ? function : ::getaddrinfo); }

HostResolver::HostResolver(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {
    oxa::GetService(locator, own_tracer_);
    TraceAddress(GetTracer(), "hstqclt\tHostResolver::HostResolver: ", this);
}

HostResolver::~HostResolver() { TraceAddress(GetTracer(), "hstqclt\tHostResolver::~HostResolver: ", this); }

oxa::result_t HostResolver::resolveDefault(const oxa::string_t& host, AddressList& list) {
    return resolveWithTimeout(host, list, kDefaultTimeout);
}

// The time-out is left unnamed because it does not bound the look-up.
oxa::result_t HostResolver::resolveWithTimeout(const oxa::string_t& host, AddressList& list, uint32_t) {
    return Resolve(host, list);
}

// Neither number is used, and nothing is written through the last pointer, so it may be null.
oxa::result_t HostResolver::resolveAlt(const oxa::string_t& host, uint32_t, AddressList& list, uint32_t*) {
    return Resolve(host, list);
}

oxa::result_t HostResolver::Resolve(const oxa::string_t& host, AddressList& list) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would return each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = g_getaddrinfo.load()(host.c_str(), "2121", &hints, &found);
    // Saved at once, since tracing below may overwrite errno before it is mapped.
    const int error = errno;
    if (rc != 0) {
        oxa::TraceRecord record(GetTracer(), oxa::trace_level::Error);
        if (record.active()) oxa::TextFormatStream(record) << "hstqclt\tgetaddrinfo() failed: " << int32_t{rc};
        // Only EAI_SYSTEM leaves its reason in errno; other codes, such as -2 for an unknown name,
        // become kUnspecified.
        return rc == EAI_SYSTEM ? oxa::ErrnoToPlatformResult(error) : kUnspecified;
    }
    const std::unique_ptr<addrinfo, AddrInfoFree> entries(found);
    const size_t former = list.size();
    // Running out of memory must not cross the module's interface: the list goes back to what it was.
    try {
        for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            char text[512] = {};
            // The length tells the family: on Linux 16 bytes for IPv4 and 28 for IPv6.
            if (entry->ai_addrlen == sizeof(sockaddr_in)) {
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text, 256);
            } else if (entry->ai_addrlen == sizeof(sockaddr_in6)) {
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, text,
                          sizeof text);
            }
            list.push_back(oxa::string_t(text));
            oxa::TraceRecord record(GetTracer(), oxa::trace_level::Info);
            if (record.active()) oxa::TextFormatStream(record) << "hstqclt\t+++ Resolved address is: " << text;
        }
    } catch (...) {
        // Drops just the entries this call appended.
        list.resize(former);
        return oxa::ExceptionToResultCode();
    }
    if (list.size() >= 2) DropRepeats(list);
    return oxa::result::NoError;
}

oxa::result_t GetHostResolverFactory(oxa::IServiceLocator* locator, oxa::IObjectFactory** factory) {
    return oxa::HandOutFactory<oxa::GenericObjectFactory<HostResolver>>(locator, factory);
}

}  // namespace hostquery
