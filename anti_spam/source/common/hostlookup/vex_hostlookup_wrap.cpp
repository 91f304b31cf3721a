/*
 * Binds a default DNS resolver to the interface registered in a library context.
 * InitDefaultDNSResolver finds the interface, obtains a handle from it and has the interface fill
 * the handle's user_data; VEXDNSResolverRunWrapper then needs only the handle, while
 * DestroyDefaultDNSResolver looks the interface up again. The context must therefore still hold
 * that interface when the handle is destroyed. Failures are logged here, and init and destroy
 * reduce them to one error code.
 */
#include "vex_hostlookup_wrap.h"

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"

namespace {

const char kSourcePath[] = "common/vex_hostlookup_wrap";

// The first entry of the id decides: a later one is never looked at.
VEXDNSResolverInterface* FindInterface(const dynamic_context_t* context) {
    if (context == nullptr || context->interfaces == nullptr) return nullptr;
    for (uint32_t i = 0; i < context->interface_count; ++i) {
        const InterfaceEntry* entry = context->interfaces[i];
        // Null entries are skipped, so the table may have gaps.
        if (entry == nullptr || entry->interface_id != kDnsResolverInterfaceId) continue;
        return entry->object != nullptr ? static_cast<VEXDNSResolverInterface*>(entry->object) : nullptr;
    }
    return nullptr;
}

}  // namespace

int InitDefaultDNSResolver(dynamic_context_t* context, const VEXAllocator* allocator, DnsResolver::IResolver* resolver,
                           VEXDNSResolver** out) {
    if (out == nullptr) return VEX_ERROR_HOSTLOOKUP;
    *out = nullptr;
    VEXDNSResolverInterface* object = FindInterface(context);
    if (object == nullptr) {
        vex_log_error("InitDefaultDNSResolver failed: QueryInterface<VEXDNSResolverInterface> returned NULL");
        return VEX_ERROR_HOSTLOOKUP;
    }
    // The handle comes first because its user_data field is where VEXDNSResolverCreate stores its
    // result.
    VEXDNSResolver* handle = object->GetVEXDNSResolver(allocator);
    if (handle == nullptr) {
        vex_log_error("InitDefaultDNSResolver failed: GetVEXDNSResolver returned NULL");
        return VEX_ERROR_HOSTLOOKUP;
    }
    const int created = object->VEXDNSResolverCreate(allocator, resolver, &handle->user_data);
    if (created != VEX_OK) {
        vex_log_error("InitDefaultDNSResolver failed: VEXDNSResolverCreate returned [%d]", created);
        // The handle was never given to the caller, so it has to be released here; *out is still
        // null.
        VEXFree(allocator, handle);
        return VEX_ERROR_HOSTLOOKUP;
    }
    *out = handle;
    return VEX_OK;
}

int VEXDNSResolverRunWrapper(VEXDNSResolver* handle, VEXDNSRequest* requests, unsigned count, unsigned timeoutMs) {
    if (handle == nullptr || handle->ResolveCb == nullptr) {
        vex_log_error("VEXDNSResolverRunWrapper failed: resolve is NULL");
        vex_log_error_indication(kSourcePath, 22);
        return 1;
    }
    // The callback's own result goes back unchanged, so a caller can see values other than 0 and
    // 1.
    const int result = handle->ResolveCb(handle->user_data, requests, count, timeoutMs);
    if (result != 0) vex_log_error("VEXDNSResolverRunWrapper failed: ResolveCb result = [%d]", result);
    return result;
}

int DestroyDefaultDNSResolver(dynamic_context_t* context, const VEXAllocator* allocator, VEXDNSResolver* handle) {
    VEXDNSResolverInterface* object = FindInterface(context);
    if (object == nullptr) {
        vex_log_error("DestroyDefaultDNSResolver failed: QueryInterface<VEXDNSResolverInterface> returned NULL");
        return VEX_ERROR_HOSTLOOKUP;
    }
    // A null handle counts as already destroyed, but only once the interface was found; without
    // the interface even null gives the error.
    if (handle == nullptr) return VEX_OK;
    // user_data is destroyed before the handle that holds it is freed.
    const int destroyed = object->VEXDNSResolverDestroy(handle->user_data);
    if (destroyed != VEX_OK) {
        vex_log_error("DestroyDefaultDNSResolver failed: VEXDNSResolverDestroy returned [%d]", destroyed);
        return VEX_ERROR_HOSTLOOKUP;
    }
    VEXFree(allocator, handle);
    return VEX_OK;
}
