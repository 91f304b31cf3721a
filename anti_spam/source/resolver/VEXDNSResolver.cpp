/*
 * Answers arrays of fixed-size DNS request records through an IResolver, and registers the
 * interface objects that publish this service. VEXDNSResolverCreate wraps a resolver in a small
 * context, which the run function takes as its object. A run turns each record into a name and
 * type key, queues repeated keys once and calls Resolve a single time; the handler then copies an
 * answer's first record into the requests stored under its key. The context borrows the resolver,
 * so destroying the context leaves the resolver alive.
 */
#include "VEXDNSResolver.h"

#include <string.h>

#include <map>
#include <new>
#include <string>
#include <utility>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "resolver_impl.h"

namespace {

// The text is half of the lookup key, so it has to match what GetRequestType returns for the
// answer.
const char* DefaultTypeText(uint32_t type) {
    switch (type) {
        case VEX_DNS_REQ_A: return "A";
        case VEX_DNS_REQ_PTR: return "PTR";
        case VEX_DNS_REQ_MX: return "MX";
        case VEX_DNS_REQ_TXT: return "TXT";
        default: return "UNKNOWN";
    }
}

// Truncates to fit and terminates the field: with size 4, "mail.org" becomes "mai". The size must
// be at least 1, or size - 1 wraps around.
void CopyBounded(char* field, size_t size, const char* text) {
    const size_t length = strnlen(text, size - 1);
    memcpy(field, text, length);
    field[length] = '\0';
}

using RequestKey = std::pair<std::string, std::string>;

class VEXDefaultResolverHandler final : public DnsResolver::IResolverHandler {
public:
    // A multimap, since several requests may share one key. The pointers lead into the caller's
    // array, which must not move during the run.
    std::multimap<RequestKey, VEXDNSRequest*> requests;

    // Returns 0 even after a failed fill, so the remaining answers are still delivered.
    int OnResponse(const DnsResolver::IAnswerExtractor* answer) override {
        auto range = requests.equal_range(RequestKey(answer->GetDomain(), answer->GetRequestType()));
        for (auto it = range.first; it != range.second; ++it) FillDefaultRequest(answer, it->second);
        return 0;
    }
};

// The query name of a request; the PTR names are built into `storage`.
bool QueryName(VEXDNSRequest* request, std::string* name) {
    if (request->type != VEX_DNS_REQ_PTR) {
        // The bounded length copes with a name that fills the whole array without a terminator.
        name->assign(request->name, strnlen(request->name, sizeof request->name));
        return true;
    }
    const VEXAllocator* allocator = vex_get_allocator();
    // The IPv6 address wins whenever it is not empty, so a caller asking for an IPv4 address must
    // leave address6 zeroed.
    char* text = ip6_is_empty(&request->address6) ? vex_ip4_reverse_name(&request->address.p1, allocator)
                                                  : vex_ip6_reverse_name(request->address6.p, allocator);
    if (text == nullptr) throw std::bad_alloc();
    // The text comes from the C allocator and has no owning object, so it is freed by hand when
    // assign throws as well.
    try {
        name->assign(text);
    } catch (...) {
        VEXFree(allocator, text);
        throw;
    }
    VEXFree(allocator, text);
    return true;
}

// The allocator appears twice: once to allocate the object and once as its constructor's argument.
template <class T>
PluginInterface* MakeInterface(const VEXAllocator* allocator, dynamic_context_t* context) {
    return vex::NewOrThrow<T>(allocator, allocator, context);
}

}  // namespace

// Writes the status on every path and result fields only for a usable answer. Only the first
// record counts; an answer that is Ok but has no records becomes an error.
void FillDefaultRequest(const DnsResolver::IAnswerExtractor* answer, VEXDNSRequest* request) {
    const unsigned status = answer->GetStatus();
    if (status != DnsResolver::DnsOk) {
        // Only "host not found" keeps its meaning; a timeout and a general error both become
        // VEX_DNS_RESP_ERROR.
        request->status = status == DnsResolver::DnsHostNotFound ? VEX_DNS_RESP_HOST_NOT_FOUND : VEX_DNS_RESP_ERROR;
        return;
    }
    const DnsResolver::IResourceRecord* record = answer->GetRecordsCount() > 0 ? answer->GetRecord(0) : nullptr;
    const char* data = record != nullptr ? record->GetData() : nullptr;
    if (data == nullptr) {
        vex_log_error("%hs. Error: DNS response has no data for request ('%hs','%hs')", "OnResponse",
                      answer->GetDomain(), answer->GetRequestType());
        request->status = VEX_DNS_RESP_ERROR;
        return;
    }
    request->status = VEX_DNS_RESP_OK;
    switch (request->type) {
        case VEX_DNS_REQ_A:
            // The data is tried as IPv4 first and then as IPv6, so callers learn the family from
            // which address was filled. Only when both fail is the OK status taken back.
            if (vex_ip_extract_address(data, &request->address)) {
                request->address.mask = 0;
            } else if (!vex_ip6_extract_address(data, &request->address6)) {
                vex_log_error("%hs. Error: Couldn't extract IP address from '%hs'", "OnResponse", data);
                request->status = VEX_DNS_RESP_ERROR;
            }
            break;
        case VEX_DNS_REQ_PTR:
        // Overwrites the query name with the answer's host name, so a record must get its name
        // again before it is reused. The lookup is unaffected because the map holds its own copy
        // of the key.
        case VEX_DNS_REQ_MX: CopyBounded(request->name, sizeof request->name, data); break;
        default: CopyBounded(request->text, sizeof request->text, data); break;
    }
}

int VEXDefaultResolverRun(void* resolverObject, VEXDNSRequest* requests, unsigned count, unsigned timeoutMs) {
    if (resolverObject == nullptr || requests == nullptr) return VEX_ERROR_DNS_INIT;
    auto* context = static_cast<DefaultResolverContext*>(resolverObject);
    try {
        VEXDefaultResolverHandler handler;
        for (unsigned i = 0; i < count; ++i) {
            VEXDNSRequest* request = &requests[i];
            // Preset for requests that no answer reaches, for example when Resolve fails or
            // delivers nothing for their key.
            request->status = VEX_DNS_RESP_HOST_NOT_FOUND;
            RequestKey key;
            QueryName(request, &key.first);
            key.second = DefaultTypeText(request->type);
            // Three requests for the same name and type lead to one AddRequest and three map
            // entries, all filled from the one answer.
            auto found = handler.requests.find(key);
            if (found != handler.requests.end()) {
                handler.requests.emplace_hint(found, std::move(key), request);
                continue;
            }
            const int added = context->resolver->AddRequest(key.first.c_str(), key.second.c_str());
            if (added != DnsResolver::Good) {
                request->status = VEX_DNS_RESP_ERROR;
                vex_log_error("%hs. Error: AddRequest('%hs','%hs') failed with code %d", "VEXDefaultResolverRun",
                              key.first.c_str(), key.second.c_str(), added);
                // The failed request stays out of the map, so a later request with the same key
                // calls AddRequest again.
                continue;
            }
            handler.requests.emplace(std::move(key), request);
        }
        const int resolved = context->resolver->Resolve(timeoutMs, &handler);
        // Only logged: the run still returns VEX_OK, and callers have to read the status of each
        // request.
        if (resolved != DnsResolver::Good) {
            vex_log_error("%hs. Error: Resolve() failed with code %d", "VEXDefaultResolverRun", resolved);
        }
        return VEX_OK;
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs. Memory allocation error", "VEXDefaultResolverRun");
        return VEX_ERROR_NO_MEMORY;
    } catch (const std::exception& e) {
        vex_log_error("%hs. Error: %s", "VEXDefaultResolverRun", e.what());
        return VEX_ERROR_INTERNAL;
    } catch (...) {
        vex_log_error("%hs. Unexpected error", "VEXDefaultResolverRun");
        return VEX_ERROR_INTERNAL;
    }
}

// The zeroed allocation leaves user_data null. It has to be set to a context from
// VEXDNSResolverCreate, because the run function answers a null object with VEX_ERROR_DNS_INIT.
VEXDNSResolver* VEXDNSResolverInterface::GetVEXDNSResolver(const VEXAllocator* allocator) {
    if (allocator == nullptr) return nullptr;
    auto* handle = static_cast<VEXDNSResolver*>(VEXCalloc(allocator, sizeof(VEXDNSResolver)));
    if (handle != nullptr) handle->ResolveCb = ::VEXDefaultResolverRun;
    return handle;
}

int VEXDNSResolverInterface::VEXDNSResolverCreate(const VEXAllocator* allocator, DnsResolver::IResolver* resolver,
                                                  void** out) {
    if (allocator == nullptr || resolver == nullptr || out == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    auto* context = static_cast<DefaultResolverContext*>(VEXMalloc(allocator, sizeof(DefaultResolverContext)));
    if (context == nullptr) return VEX_ERROR_NO_MEMORY;
    // Kept so that VEXDNSResolverDestroy can free the context without being given an allocator.
    // The memory is not zeroed, so any new field needs an assignment here.
    context->allocator = allocator;
    context->resolver = resolver;
    *out = context;
    return VEX_OK;
}

int VEXDNSResolverInterface::VEXDefaultResolverRun(void* resolverObject, VEXDNSRequest* requests, unsigned count,
                                                   unsigned timeoutMs) {
    // The leading :: picks the free function; without it the method would call itself endlessly.
    return ::VEXDefaultResolverRun(resolverObject, requests, count, timeoutMs);
}

// Frees the context alone; the resolver belongs to whoever passed it to VEXDNSResolverCreate. Null
// counts as already destroyed.
int VEXDNSResolverInterface::VEXDNSResolverDestroy(void* resolverObject) {
    if (resolverObject == nullptr) return VEX_OK;
    auto* context = static_cast<DefaultResolverContext*>(resolverObject);
    VEXFree(context->allocator, context);
    return VEX_OK;
}

int VEXDNSResolverAsyncFactory::CreateResolver(DnsResolver::IResolver** out) {
    try {
        // Must come before the resolver is constructed; a VEXErrorException from either step hands
        // its own code to the caller.
        DnsResolver::EnsureAresLibrary();
        *out = new DnsResolver::DNSResolver();
        return VEX_OK;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs VEXErrorException:%hs", "CreateDNSResolver", e.what());
        return e.code;
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs out of memory", "CreateDNSResolver");
        return VEX_ERROR_NO_MEMORY;
    } catch (...) {
        vex_log_error("%hs unknown internal error occured", "CreateDNSResolver");
        return VEX_ERROR_INTERNAL;
    }
}

// Library globals are set up and the slot is checked before anything is registered. The first
// failing step ends the function with false, so the factory is registered only after the resolver
// interface.
bool InitDNSResolverLibrary(dynamic_context_t* context) {
    if (context == nullptr || context->allocator == nullptr) return false;
    if (!init_library_globals(context, context->allocator)) return false;
    if (context_get_library_slot(context, kDnsResolverLibraryId) == nullptr) return false;
    if (!context_register_interface(context, kDnsResolverInterfaceId, kDnsResolverLibraryId,
                                    MakeInterface<VEXDNSResolverInterface>))
        return false;
    return context_register_interface(context, kDnsResolverAsyncFactoryId, kDnsResolverLibraryId,
                                      MakeInterface<VEXDNSResolverAsyncFactory>) != 0;
}

// Only turns the bool into 1 or 0; an exception from the initialisation passes through.
int VEXDNSResolverLibraryInit(dynamic_context_t* context, const VEXAllocator*, PluginLocation*, uint32_t) {
    return InitDNSResolverLibrary(context) ? 1 : 0;
}
