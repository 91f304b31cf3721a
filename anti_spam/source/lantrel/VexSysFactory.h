#pragma once

// The instance's system factory: the plain POSIX factory, except that host-name and proxy
// questions go to the resolver hooks the host handed to LantrelStart.

#include <cstdint>

#include "sys_api/sys_factory.h"

struct VEXAllocator;
struct dynamic_context_t;

namespace lantrel {

// Where a hook delivers its answers: function(consumer, answer) → 0, or non-zero to stop.
struct ResolverAnswerSink {
    int (*function)(void* consumer, const void* answer);
    void* consumer;
};

// A host's resolver hook, owned by the host: function(object, name, request parameter, sink) →
// 0, or non-zero on failure. The host hook answers address texts (const char*), the proxy hook
// sys_api::ProxyInfo records.
struct ResolverHook {
    int (*function)(void* object, const char* name, uint32_t parameter, const ResolverAnswerSink* sink);
    void* object;
};

struct LantrelCallbacks {
    void* log_callback;  // not used by this library
    void* unused_hook;
    ResolverHook* host_resolver;
    ResolverHook* proxy_resolver;
};

// Sink functions: 1 for a null consumer or answer, 31 when the consumer answers non-zero, else 0.
int ForwardHostAnswer(void* consumer, const void* answer);
int ForwardProxyAnswer(void* consumer, const void* answer);

namespace sys_api {

class VexHostResolver : public IHostResolver {
public:
    explicit VexHostResolver(ResolverHook* hook) : hook_(hook) {}
    // 1 when the hook answers non-zero, else 0.
    int Resolve(const char* host, uint32_t timeout_ms, IHostConsumer* consumer) override;

private:
    ResolverHook* hook_;
};

class VexProxyResolver : public IProxyResolver {
public:
    explicit VexProxyResolver(ResolverHook* hook) : hook_(hook) {}
    int Resolve(const char* endpoint, uint32_t timeout_ms, IProxyConsumer* consumer) override;

private:
    ResolverHook* hook_;
};

class VexSysFactoryImpl : public SysFactoryImpl {
public:
    VexSysFactoryImpl(const VEXAllocator* allocator, dynamic_context_t* context, const LantrelCallbacks* callbacks)
        : SysFactoryImpl(allocator), callbacks_(callbacks), context_(context) {}

    void CreateHostResolver(IHostResolver*& out) override;
    void CreateProxyResolver(IProxyResolver*& out) override;

private:
    const LantrelCallbacks* callbacks_;
    dynamic_context_t* context_;
};

}  // namespace sys_api

// Throws VEXErrorException 3 when out of memory. The callbacks (or null) must outlive it.
sys_api::ISysFactory* CreateVexSysFactory(const VEXAllocator* allocator, dynamic_context_t* context,
                                          const LantrelCallbacks* callbacks);

}  // namespace lantrel
