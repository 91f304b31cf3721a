#pragma once

// Hosts and registered domains of link texts found in messages or handed over by rule scripts.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/DynamicContext.h"

// The length of the registered domain written NUL-terminated to `domain`, or 0; on success `host`
// holds the normalised host. International names go through the context's code-page interface;
// without a context they are taken as they are, and a context without that interface gives 0
// without touching either buffer. A NUL inside the text ends the host.
uint64_t ExtractUrlHost(const VEXAllocator* allocator, const dynamic_context_t* context, const char* text,
                        uint64_t length, char* domain, uint64_t domain_size, char* host, uint64_t host_size);

// 1 when a known top-level suffix shorter than `position` ends the text there (bytes compared as
// they are), else 0.
int EndsWithKnownTld(const char* text, size_t position);
