#pragma once

// The older resolver library's asynchronous resolver: requests are queued, then resolved together
// over the stub resolver, every answer reaching the engine's handler as an answer extractor.

#include <stdint.h>

#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"
#include "DnsResolver.h"
#include "rsv/rsv.h"

class DNSResolver : public DnsResolver::IResolver {
public:
    explicit DNSResolver(const VEXAllocator* allocator);
    ~DNSResolver() override;
    DNSResolver(const DNSResolver&) = delete;
    DNSResolver& operator=(const DNSResolver&) = delete;

    DnsResolver::DNSResult AddRequest(const char* domain, const char* type) override;
    DnsResolver::DNSResult Resolve(unsigned timeout_ms, DnsResolver::IResolverHandler* handler) override;

    // 0 or rsv_init's code.
    int Init() { return rsv_init(&state_, nullptr); }

private:
    struct Name {
        Name* next;
        TEString<char> text;
    };
    struct Context {
        DNSResolver* resolver;
        DnsResolver::IResolverHandler* handler;
    };

    DnsResolver::DNSResult DoAddRequest(const char* domain, int type);
    int32_t Answer(int32_t index, DnsResolver::IResolverHandler* handler);
    static int32_t OnAnswer(int32_t index, void* user);
    void Drop();

    const VEXAllocator* allocator_;
    rsv_state state_{};
    Name* names_ = nullptr;
    Name** last_name_ = &names_;
    struct {
        const VEXAllocator* allocator;
        rsv_query_entry* items;
        size_t count;
        size_t capacity;
    } requests_;
};

// 0 with a new resolver in *out, or 3 (no memory), 16 (internal) or 23 (no configuration file).
int CreateDNSResolver(const VEXAllocator* allocator, DnsResolver::IResolver** out);
