#pragma once

// Built-in engine library 4: the interface objects that publish the resolver in a library context,
// and the default resolver, the fixed-record C interface the black-list checker resolves through.

#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "DIdavo/ip_utils.h"
#include "DnsResolver.h"
#include "dns_limits.h"
#include "plugin/PluginInterface.h"

constexpr uint32_t kDnsResolverLibraryId = 4;
constexpr uint64_t kDnsResolverInterfaceId = 405020000;
constexpr uint64_t kDnsResolverAsyncFactoryId = 405050000;

enum VEXDNSRequestType : uint32_t {
    VEX_DNS_REQ_A = 0,
    VEX_DNS_REQ_PTR = 1,
    VEX_DNS_REQ_MX = 2,
    VEX_DNS_REQ_TXT = 3,
    VEX_DNS_REQ_SPF = 4,
};

enum VEXDNSResponseStatus : uint32_t {
    VEX_DNS_RESP_OK = 0,
    VEX_DNS_RESP_HOST_NOT_FOUND = 1,
    VEX_DNS_RESP_ERROR = 2,
};

// One request and its answer; callers pass arrays of them.
struct VEXDNSRequest {
    uint32_t type;
    uint32_t status;
    char name[kDnsNameRoom];  // the query name (A, MX, TXT); the answer's host name for MX and PTR
    char text[kDnsTextRoom];  // the answer text for TXT and SPF
    VEXIPAddress address;    // asked for PTR; the first answer address for A
    VEXIP6Address address6;  // asked for PTR when not all zero; an IPv6 answer for A
};

typedef int (*VEXDNSResolveCb)(void* resolverObject, VEXDNSRequest* requests, unsigned count, unsigned timeoutMs);

// The default-resolver handle: the run function and the resolver object it is called with.
struct VEXDNSResolver {
    VEXDNSResolveCb ResolveCb;
    void* user_data;
};

struct DefaultResolverContext {
    const VEXAllocator* allocator;
    DnsResolver::IResolver* resolver;
};

// The version every interface object of the library answers.
class ResolverVersionInterface : public PluginInterface {
public:
    ResolverVersionInterface(const VEXAllocator* allocator, dynamic_context_t* context)
        : PluginInterface(allocator, context) {}
    virtual uint32_t GetMajorVersion() { return 6; }
    virtual uint32_t GetMinorVersion() { return 1; }
    virtual uint32_t GetCrFixVersion() { return 1; }
    virtual uint32_t GetBuildVersion() { return 27; }
    virtual const char* GetVersionText() { return "6.1.1.27"; }
};

// The version interface's own slots. Declared last in each final class, because overriders of a
// secondary base's operations take primary slots too and must not move the class's own.
#define VEX_RESOLVER_VERSION_PART                       \
    uint32_t Major() override { return 6; }             \
    uint32_t Minor() override { return 1; }             \
    uint32_t CrFix() override { return 1; }             \
    uint32_t Build() override { return 27; }            \
    const char* Text() override { return "6.1.1.27"; }

class VEXDNSResolverInterface final : public ResolverVersionInterface, public INonCopyable {
public:
    using ResolverVersionInterface::ResolverVersionInterface;
    // A new handle on the allocator with ResolveCb set, or null.
    virtual VEXDNSResolver* GetVEXDNSResolver(const VEXAllocator* allocator);
    virtual int VEXDNSResolverCreate(const VEXAllocator* allocator, DnsResolver::IResolver* resolver, void** out);
    virtual int VEXDefaultResolverRun(void* resolverObject, VEXDNSRequest* requests, unsigned count,
                                      unsigned timeoutMs);
    virtual int VEXDNSResolverDestroy(void* resolverObject);
    VEX_RESOLVER_VERSION_PART
};

class VEXDNSResolverAsyncFactory final : public ResolverVersionInterface, public INonCopyable {
public:
    using ResolverVersionInterface::ResolverVersionInterface;
    // 0 with a new DNSResolver in *out (freed with delete through its virtual destructor), or the
    // engine error code.
    virtual int CreateResolver(DnsResolver::IResolver** out);
    VEX_RESOLVER_VERSION_PART
};

// The default run on a DefaultResolverContext: every request ends with its status set. 0, or 23
// for a null object or array, 3 or 16 when the run itself fails.
int VEXDefaultResolverRun(void* resolverObject, VEXDNSRequest* requests, unsigned count, unsigned timeoutMs);

// Fills the requests registered under an answer's (domain, type); the default run's handler.
void FillDefaultRequest(const DnsResolver::IAnswerExtractor* answer, VEXDNSRequest* request);

// The initialisation of built-in library 4, called by the engine core with its library context.
// True only when both interfaces are registered; throws VEXErrorException(3) when an interface
// object cannot be allocated.
bool InitDNSResolverLibrary(dynamic_context_t* context);
// The same in the form of the engine core's built-in library callbacks: 1 or 0. The allocator
// argument is not used: the library takes the context's own.
int VEXDNSResolverLibraryInit(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                              uint32_t count);
