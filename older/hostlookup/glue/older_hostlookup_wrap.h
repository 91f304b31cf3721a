#pragma once

// The older engine's binding of the default resolver: a record made through the older resolver
// library's interface in the dynamic context, run on tables of the older request rows, and
// destroyed again. Built only with the older-generation switch on.

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "DnsResolver.h"
#include "hostlookup/default_resolver.h"
#include "vex_generation.h"

static_assert(kVexOlderGeneration, "the older default-resolver binding builds with the older-generation switch only");

VEX_GENERATION_BEGIN

// 0 with the new record in *out, or 10 (VEX_ERROR_HOSTLOOKUP); *out is null on failure.
int InitDefaultDNSResolver(dynamic_context_t* context, const VEXAllocator* allocator, VEXDNSResolver** out);
// The record's run result; 1 for a null record.
int VEXDNSResolverRunWrapper(VEXDNSResolver* resolver, DefaultResolverRequest* requests, uint32_t count,
                             int32_t timeout_ms);
// 0, or 10 when the interface is missing or refuses (the record is then kept).
int DestroyDefaultDNSResolver(dynamic_context_t* context, const VEXAllocator* allocator, VEXDNSResolver* resolver);
// The session's asynchronous resolver from the library's factory, on the session allocator; null
// (after an error line) when the factory is missing or refuses.
DnsResolver::IResolver* CreateResolverAsync(dynamic_context_t* context, const VEXAllocator* allocator);

VEX_GENERATION_END
