#pragma once

// The older resolver library's default resolver: a C-style handle whose run resolves a whole
// table of requests at once over the stub resolver and writes the results into the table.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/ip_utils.h"
#include "rsv/rsv.h"

enum : int32_t {
    VEX_DNS_REQ_A = 0,
    VEX_DNS_REQ_PTR = 1,
    VEX_DNS_REQ_MX = 2,
    VEX_DNS_REQ_TXT = 3,
    VEX_DNS_REQ_SPF = 4,
};

enum : int32_t {
    VEX_DNS_RESP_OK = 0,
    VEX_DNS_RESP_HOST_NOT_FOUND = 1,
    VEX_DNS_RESP_ERROR = 2,
};

// One row of the older engine's request table, zero-filled by the caller.
struct DefaultResolverRequest {
    int32_t type;
    int32_t status;
    char name[256];
    char text[512];
    uint64_t text_length;
    VEXIPAddress address;
    uint8_t address6[16];
};
static_assert(offsetof(DefaultResolverRequest, name) == 8);
static_assert(offsetof(DefaultResolverRequest, text) == 264);
static_assert(offsetof(DefaultResolverRequest, text_length) == 776);
static_assert(offsetof(DefaultResolverRequest, address) == 784);
static_assert(offsetof(DefaultResolverRequest, address6) == 789);
static_assert(sizeof(DefaultResolverRequest) == 808);

struct DefaultResolverHandle {
    const VEXAllocator* allocator;
    rsv_state state;
};

typedef int (*VEXDefaultResolveCb)(void* handle, DefaultResolverRequest* requests, uint32_t count, int32_t timeout_ms);

// The default resolver as the older engine holds it.
struct VEXDNSResolver {
    VEXDefaultResolveCb ResolveCb;
    void* handle;
};

// A zeroed record with ResolveCb set, from the allocator; null when it refuses.
VEXDNSResolver* GetVEXDNSResolver(const VEXAllocator* allocator);
// 0, 1 (null argument), 3 (no memory) or 23 (no configuration file).
int VEXDNSResolverCreate(const VEXAllocator* allocator, void** out);
// 0, 3, 10 (the batch failed) or 23 (no handle or table, or no usable time-out or server).
int VEXDefaultResolverRun(void* handle, DefaultResolverRequest* requests, uint32_t count, int32_t timeout_ms);
int VEXDNSResolverDestroy(void* handle);

// The readings of one answered query into its row, by the row's kind: the first A record's
// address, the first PTR or MX record's name, the first SPF text.
void DefaultReadAddress(const rsv_query_entry& query, DefaultResolverRequest* request);
void DefaultReadName(const rsv_query_entry& query, DefaultResolverRequest* request);
void DefaultReadSpfText(const rsv_query_entry& query, DefaultResolverRequest* request);
