#pragma once

// The engine session's binding of the default resolver: a handle made through the resolver
// library's interface in the library context, run on arrays of requests, and destroyed again.

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "VEXDNSResolver.h"

// 0 with the new handle in *out, or 10 (VEX_ERROR_HOSTLOOKUP); *out is null on failure.
int InitDefaultDNSResolver(dynamic_context_t* context, const VEXAllocator* allocator, DnsResolver::IResolver* resolver,
                           VEXDNSResolver** out);
// The handle's run result; 1 for a null handle.
int VEXDNSResolverRunWrapper(VEXDNSResolver* handle, VEXDNSRequest* requests, unsigned count, unsigned timeoutMs);
// 0, or 10 when the interface is missing or refuses (the handle is then kept).
int DestroyDefaultDNSResolver(dynamic_context_t* context, const VEXAllocator* allocator, VEXDNSResolver* handle);
