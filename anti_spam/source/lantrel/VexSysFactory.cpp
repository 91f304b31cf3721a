/*
 * Answers host-name and proxy lookups through hooks supplied by the host, with the base factory
 * filling in for a kind that has no hook. A resolver packs the caller's consumer and a forwarding
 * function into a sink and passes it to the hook. The hook calls back through that sink, where the
 * untyped pointers are cast back to the types the resolver started from, so each forwarding
 * function must stay paired with its own consumer type.
 */
#include "lantrel/VexSysFactory.h"

#include "DIdavo/VexMemory.h"

namespace lantrel {

int ForwardHostAnswer(void* consumer, const void* answer) {
    if (consumer == nullptr || answer == nullptr) {
        return 1;
    }
    return static_cast<sys_api::IHostConsumer*>(consumer)->OnAddress(static_cast<const char*>(answer)) != 0 ? 31 : 0;
}

int ForwardProxyAnswer(void* consumer, const void* answer) {
    if (consumer == nullptr || answer == nullptr) {
        return 1;
    }
    // The consumer sees a copy that ends with this call, not the hook's own record.
    const sys_api::ProxyInfo copy = *static_cast<const sys_api::ProxyInfo*>(answer);
    return static_cast<sys_api::IProxyConsumer*>(consumer)->OnProxy(copy) != 0 ? 31 : 0;
}

namespace sys_api {

int VexHostResolver::Resolve(const char* host, uint32_t timeout_ms, IHostConsumer* consumer) {
    // The sink lives in this stack frame, so the hook must deliver its answers before it returns
    // and must not keep the pointer.
    const ResolverAnswerSink sink{&ForwardHostAnswer, consumer};
    return hook_->function(hook_->object, host, timeout_ms, &sink) != 0 ? 1 : 0;
}

int VexProxyResolver::Resolve(const char* endpoint, uint32_t timeout_ms, IProxyConsumer* consumer) {
    const ResolverAnswerSink sink{&ForwardProxyAnswer, consumer};
    return hook_->function(hook_->object, endpoint, timeout_ms, &sink) != 0 ? 1 : 0;
}

void VexSysFactoryImpl::CreateHostResolver(IHostResolver*& out) {
    // The choice is made per kind: a host that sets only proxy_resolver still gets the base
    // factory's host resolver.
    if (callbacks_ != nullptr && callbacks_->host_resolver != nullptr) {
        out = vex::NewOrThrow<VexHostResolver>(allocator_, callbacks_->host_resolver);
    } else {
        SysFactoryImpl::CreateHostResolver(out);
    }
}

void VexSysFactoryImpl::CreateProxyResolver(IProxyResolver*& out) {
    if (callbacks_ != nullptr && callbacks_->proxy_resolver != nullptr) {
        out = vex::NewOrThrow<VexProxyResolver>(allocator_, callbacks_->proxy_resolver);
    } else {
        SysFactoryImpl::CreateProxyResolver(out);
    }
}

}  // namespace sys_api

sys_api::ISysFactory* CreateVexSysFactory(const VEXAllocator* allocator, dynamic_context_t* context,
                                          const LantrelCallbacks* callbacks) {
    // The first allocator provides the factory's memory; the second is its constructor argument,
    // later used for the resolvers.
    return vex::NewOrThrow<sys_api::VexSysFactoryImpl>(allocator, allocator, context, callbacks);
}

}  // namespace lantrel
