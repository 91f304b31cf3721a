#pragma once

// How the engine libraries reach the host's network services: plain callbacks with a context
// pointer, served here from framework services. The callbacks keep no state; every one may run on
// any engine or real-time thread at once, and none lets an exception out.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "CloudTransport.h"
#include "DIdavo/VEXAllocator.h"
#include "DIdavo/ip_utils.h"
#include "oxa/rtl/object.h"

// {callback, context}: how a host service is handed to an engine library.
struct HostCallback {
    void* function;
    void* context;
};

// What the real-time library is started with; it may keep pointers to the pairs.
struct LantrelHostEnvironment {
    void (*log)(uint32_t level, const char* text, int length);
    HostCallback* dns;
    HostCallback* host_resolve;
    HostCallback* proxy_resolve;
};

// The engine's DNS request.
struct VEXDnsRequest {
    uint32_t query_type;
    uint32_t status;
    char name[256];
    uint8_t answer[512];
    uint64_t value;
    VEXIPAddress address;
    VEXIP6Address address6;
    uint8_t reserved[2];
};
static_assert(sizeof(VEXDnsRequest) == 808);
static_assert(offsetof(VEXDnsRequest, value) == 776 && offsetof(VEXDnsRequest, address) == 784 &&
              offsetof(VEXDnsRequest, address6) == 789);

// The record of the host's per-request resolver.
struct HostDnsRequest {
    uint32_t query_type;
    uint32_t status;
    char name[256];
    uint8_t answer[512];
    uint32_t value;
    uint8_t address[4];
    uint8_t mask;
    uint8_t reserved[3];
};
static_assert(sizeof(HostDnsRequest) == 788);
static_assert(offsetof(HostDnsRequest, address) == 780 && offsetof(HostDnsRequest, mask) == 784);

inline constexpr uint8_t kHostDnsNoAddress = 0;
inline constexpr uint8_t kHostDnsIPv4 = 4;
inline constexpr uint8_t kHostDnsIPv6 = 16;

// The record of the host's batch resolver; an IPv4 address takes the first 4 address bytes.
struct HostDnsRequestEx {
    uint32_t query_type;
    uint32_t status;
    char name[256];
    uint8_t answer[512];
    uint32_t value;
    uint8_t family;
    uint8_t mask;
    uint8_t address[16];
    uint8_t reserved[2];
};
static_assert(sizeof(HostDnsRequestEx) == 800);
static_assert(offsetof(HostDnsRequestEx, family) == 780 && offsetof(HostDnsRequestEx, address) == 782);

// The host's DNS resolvers: a negative result is a failure.
struct IHostDnsResolver : oxa::IObject {
    virtual int32_t Resolve(HostDnsRequest* requests, uint32_t count, uint32_t timeout) = 0;

protected:
    ~IHostDnsResolver() = default;
};

struct IHostDnsBatchResolver : oxa::IObject {
    virtual int32_t Resolve(HostDnsRequestEx* requests, uint32_t count, uint32_t timeout) = 0;

protected:
    ~IHostDnsBatchResolver() = default;
};

// The batch callback's context.
struct DnsBatchContext {
    oxa::IAllocator* allocator;
    IHostDnsBatchResolver* resolver;
};

// A proxy as the real-time library receives it. authKind: 0 automatic, 1 basic, 2 NTLM.
struct ProxyEntry {
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    uint32_t authKind;
};

// The real-time library's receiver of one item (an address text, or a ProxyEntry): 0 asks for
// the next one, anything else stops the walk.
struct HostConsumer {
    int (*consume)(void* user, const void* item);
    void* user;
};

// Results: 0, 1 (an argument or the service is missing), 3 (no memory; an exception in the cloud
// pair), 33 (the host service failed or threw), or a consumer's non-zero answer.

// `context` is the address of the caller's service-locator reference.
// Their types are the engine's CloudRequestCallback and CloudNotifyCallback.
int OXACloudTransportCallback(void* context, const VEXAllocator* allocator, unsigned timeout, const char* request,
                              size_t size, CloudResponse* response);
int OXACloudTransportNotifyCallback(void* context, const char* data, size_t size);
static_assert(std::is_same_v<decltype(&OXACloudTransportCallback), CloudRequestCallback>);
static_assert(std::is_same_v<decltype(&OXACloudTransportNotifyCallback), CloudNotifyCallback>);

// `context` is an IHostDnsResolver.
int OXADnsResolveCallback(void* context, VEXDnsRequest* requests, uint32_t count, uint32_t timeout);
// `context` is a DnsBatchContext.
int OXADnsResolveBatchCallback(void* context, VEXDnsRequest* requests, uint32_t count, uint32_t timeout);

// `context` is a hostlookup::IForwardResolver; the consumer gets each address text.
int OXAHostResolveCallback(void* context, const char* host, uint32_t timeout, const HostConsumer* consumer);
// `context` is a netweave::IProxySettingsProvider; the consumer gets each proxy as a ProxyEntry.
int OXAProxyResolveCallback(void* context, const char* url, uint32_t timeout, const HostConsumer* consumer);
// `context` is a ps::IProxySettingsProvider; the time-out is not used.
int OXAPsProxyResolveCallback(void* context, const char* url, uint32_t timeout, const HostConsumer* consumer);
