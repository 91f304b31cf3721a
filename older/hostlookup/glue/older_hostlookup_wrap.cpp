/*
 * Connects the older engine to the resolver library through two interface objects looked up by id
 * in the dynamic context. For the default resolver the order is init, run, destroy: init obtains a
 * record and then fills in its handle, run goes through the record's callback, and destroy
 * releases the handle before the record. The asynchronous resolver comes ready from a factory in
 * one call. Nothing is cached here, so init, destroy and the factory call each look their
 * interface up again.
 */
#include "older_hostlookup_wrap.h"

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "hostlookup/resolver_interfaces.h"

namespace {

// A null context and an unregistered interface both come back as null, so callers need a single
// test.
VEXDNSResolverInterface* FindInterface(const dynamic_context_t* context) {
    if (context == nullptr) return nullptr;
    return static_cast<VEXDNSResolverInterface*>(context_find_interface(context, kOlderResolverInterfaceId));
}

}  // namespace

VEX_GENERATION_BEGIN

int InitDefaultDNSResolver(dynamic_context_t* context, const VEXAllocator* allocator, VEXDNSResolver** out) {
    if (out == nullptr) return VEX_ERROR_HOSTLOOKUP;
    *out = nullptr;
    VEXDNSResolverInterface* object = FindInterface(context);
    if (object == nullptr) {
        vex_log_error("InitDefaultDNSResolver failed: QueryInterface<VEXDNSResolverInterface> returned NULL");
        return VEX_ERROR_HOSTLOOKUP;
    }
    VEXDNSResolver* resolver = object->GetVEXDNSResolver(allocator);
    if (resolver == nullptr) {
        vex_log_error("InitDefaultDNSResolver failed: GetVEXDNSResolver returned NULL");
        return VEX_ERROR_HOSTLOOKUP;
    }
    // The handle is written straight into the record, which is why the record has to be obtained
    // first.
    const int created = object->VEXDNSResolverCreate(allocator, &resolver->handle);
    if (created != VEX_OK) {
        vex_log_error("InitDefaultDNSResolver failed: VEXDNSResolverCreate returned [%d]", created);
        // With no handle created, only the record is given back, and *out is still null from the
        // start of the function.
        VEXFree(allocator, resolver);
        return VEX_ERROR_HOSTLOOKUP;
    }
    *out = resolver;
    return VEX_OK;
}

int VEXDNSResolverRunWrapper(VEXDNSResolver* resolver, DefaultResolverRequest* requests, uint32_t count,
                             int32_t timeout_ms) {
    if (resolver == nullptr || resolver->ResolveCb == nullptr) {
        vex_log_error("VEXDNSResolverRunWrapper failed: resolve is NULL");
        return 1;
    }
    const int result = resolver->ResolveCb(resolver->handle, requests, count, timeout_ms);
    // The callback's own code is logged and passed on unchanged, whereas init and destroy reduce
    // failures to VEX_ERROR_HOSTLOOKUP.
    if (result != 0) vex_log_error("VEXDNSResolverRunWrapper failed: ResolveCb result = [%d]", result);
    return result;
}

int DestroyDefaultDNSResolver(dynamic_context_t* context, const VEXAllocator* allocator, VEXDNSResolver* resolver) {
    VEXDNSResolverInterface* object = FindInterface(context);
    if (object == nullptr) {
        vex_log_error("DestroyDefaultDNSResolver failed: QueryInterface<VEXDNSResolverInterface> returned NULL");
        return VEX_ERROR_HOSTLOOKUP;
    }
    // This test follows the lookup, so a null record still yields an error when the interface is
    // missing.
    if (resolver == nullptr) return VEX_OK;
    // The handle is reachable only through the record, so it goes first; if that is refused, the
    // record stays valid for the caller.
    const int destroyed = object->VEXDNSResolverDestroy(resolver->handle);
    if (destroyed != VEX_OK) {
        vex_log_error("DestroyDefaultDNSResolver failed: VEXDNSResolverDestroy returned [%d]", destroyed);
        return VEX_ERROR_HOSTLOOKUP;
    }
    VEXFree(allocator, resolver);
    return VEX_OK;
}

DnsResolver::IResolver* CreateResolverAsync(dynamic_context_t* context, const VEXAllocator* allocator) {
    auto* factory = context != nullptr ? static_cast<VEXDNSResolverAsyncFactory*>(
                                             context_find_interface(context, kOlderResolverAsyncFactoryId))
                                       : nullptr;
    if (factory == nullptr) {
        vex_log_error("%hs : failed query interface for VEXDNSResolverAsyncFactory", "CreateResolverAsync");
        return nullptr;
    }
    DnsResolver::IResolver* resolver = nullptr;
    const int code = factory->CreateResolver(allocator, &resolver);
    if (code != VEX_OK) {
        vex_log_error("%hs : CreateResolver error code %d", "CreateResolverAsync", code);
        return nullptr;
    }
    return resolver;
}

VEX_GENERATION_END
