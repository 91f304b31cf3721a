// The older resolver library's entry points and its two interface objects.

#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"
#include "hostlookup/default_resolver.h"
#include "hostlookup/dns_resolver.h"
#include "hostlookup/resolver_interfaces.h"
#include "vex_export.h"

namespace {

// Each instantiation has the same signature, so it can be registered as a plain function that
// makes one interface object. The allocator is passed twice: first to supply the object's memory,
// then as the constructor's argument.
template <class Interface>
PluginInterface* Make(const VEXAllocator* allocator, dynamic_context_t* context) {
    return vex::NewOrThrow<Interface>(allocator, allocator, context);
}

}  // namespace

VEX_EXPORT_C int LibraryId() { return kOlderResolverLibraryId; }
VEX_EXPORT_C int LoaderVersionMajor() { return 5; }
VEX_EXPORT_C int LoaderVersionMinor() { return 7; }
VEX_EXPORT_C int LoaderVersionCrFix() { return 0; }

VEX_EXPORT_C int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation*, uint32_t) {
    if (!init_library_globals(context, allocator)) return false;
    // Both registrations below use this library's id, so its slot in the context is required
    // first.
    if (context_get_library_slot(context, kOlderResolverLibraryId) == nullptr) return false;
    // The second registration is tried only when the first succeeds. The result converts to 1 for
    // success and 0 for failure, the reverse of the resolver calls, where 0 means success.
    return context_register_interface(context, kOlderResolverInterfaceId, kOlderResolverLibraryId,
                                      Make<VEXDNSResolverInterface>) &&
           context_register_interface(context, kOlderResolverAsyncFactoryId, kOlderResolverLibraryId,
                                      Make<VEXDNSResolverAsyncFactory>);
}

VEXDNSResolver* VEXDNSResolverInterface::GetVEXDNSResolver(const VEXAllocator* allocator) {
    // The leading :: picks the free function; without it the name would resolve to this method,
    // which would call itself endlessly. The three forwarders below need it for the same reason.
    return ::GetVEXDNSResolver(allocator);
}

int VEXDNSResolverInterface::VEXDNSResolverCreate(const VEXAllocator* allocator, void** out) {
    return ::VEXDNSResolverCreate(allocator, out);
}

int VEXDNSResolverInterface::VEXDefaultResolverRun(void* handle, DefaultResolverRequest* requests, uint32_t count,
                                                   int32_t timeout_ms) {
    return ::VEXDefaultResolverRun(handle, requests, count, timeout_ms);
}

int VEXDNSResolverInterface::VEXDNSResolverDestroy(void* handle) { return ::VEXDNSResolverDestroy(handle); }

int VEXDNSResolverAsyncFactory::CreateResolver(const VEXAllocator* allocator, DnsResolver::IResolver** out) {
    return CreateDNSResolver(allocator, out);
}
