#pragma once

// The interface objects the older resolver library registers in the engine's dynamic context.
// Callers reach them by slot, so the order of bases and operations is binding. Not final: the
// engine calls through these declarations into objects of another module, never devirtualised.

#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "DnsResolver.h"
#include "hostlookup/default_resolver.h"
#include "plugin/PluginInterface.h"

inline constexpr uint32_t kOlderResolverLibraryId = 4;
inline constexpr uint64_t kOlderResolverInterfaceId = 405020000;
inline constexpr uint64_t kOlderResolverAsyncFactoryId = 405050000;

class ResolverVersionInterface : public PluginInterface {
public:
    ResolverVersionInterface(const VEXAllocator* allocator, dynamic_context_t* context)
        : PluginInterface(allocator, context) {}
    virtual uint32_t GetMajorVersion() { return 5; }
    virtual uint32_t GetMinorVersion() { return 7; }
    virtual uint32_t GetCrFixVersion() { return 0; }
    virtual uint32_t GetBuildVersion() { return 39; }
    virtual const char* GetVersionText() { return "5.7.0.39"; }
};

// Declared last in each final class, so that these overriders of a secondary base do not move
// the class's own slots.
#define VEX_OLDER_RESOLVER_VERSION_PART                 \
    uint32_t Major() override { return 5; }             \
    uint32_t Minor() override { return 7; }             \
    uint32_t CrFix() override { return 0; }             \
    uint32_t Build() override { return 39; }            \
    const char* Text() override { return "5.7.0.39"; }

class VEXDNSResolverInterface : public ResolverVersionInterface, public INonCopyable {
public:
    using ResolverVersionInterface::ResolverVersionInterface;
    virtual VEXDNSResolver* GetVEXDNSResolver(const VEXAllocator* allocator);
    virtual int VEXDNSResolverCreate(const VEXAllocator* allocator, void** out);
    virtual int VEXDefaultResolverRun(void* handle, DefaultResolverRequest* requests, uint32_t count,
                                      int32_t timeout_ms);
    virtual int VEXDNSResolverDestroy(void* handle);
    VEX_OLDER_RESOLVER_VERSION_PART
};

class VEXDNSResolverAsyncFactory : public ResolverVersionInterface, public INonCopyable {
public:
    using ResolverVersionInterface::ResolverVersionInterface;
    // 0 with a new resolver in *out, destroyed through its virtual destructor by the library's
    // allocator rules (vex::Delete with the same allocator), or an engine error code.
    virtual int CreateResolver(const VEXAllocator* allocator, DnsResolver::IResolver** out);
    VEX_OLDER_RESOLVER_VERSION_PART
};
