#pragma once

// The init entries of the parts compiled into the engine library (filtration 1, image signatures
// 2, DNS resolver 4). Until those parts land, filtration and the resolver only take their entry in
// the library table, and image signatures register a minimal interface whose bases load nothing,
// since a database refuses a base without it.

#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "fstorage.h"
#include "plugin/PluginInterface.h"

int CFLibraryInitCallback(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                          uint32_t count);
int IVHLibraryInitCallback(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                           uint32_t count);
int VEXDNSResolverInitCallback(dynamic_context_t* context, const VEXAllocator* allocator,
                               PluginLocation* locations, uint32_t count);

// An image-signature base over a storage. Slot 2 loads its sections.
class IVHBase {
public:
    virtual ~IVHBase() {}
    virtual int Load(int create_missing, int flag) { return 0; }
};

// The image-signature library interface (205020000); slots 12 and 13 create and destroy bases.
class IVHLibraryInterface : public PluginInterface, public INonCopyable {
public:
    IVHLibraryInterface(const VEXAllocator* allocator, dynamic_context_t* context)
        : PluginInterface(allocator, context) {}
    virtual void* CreateLibrary(const VEXAllocator* allocator) { return nullptr; }  // 4
    virtual void DestroyLibrary(const VEXAllocator* allocator, void* library) {}    // 5
    virtual int Reserved6() { return 0; }
    virtual int Reserved7() { return 0; }
    virtual int Reserved8() { return 0; }
    virtual int Reserved9() { return 0; }
    virtual int Reserved10() { return 0; }
    virtual int Reserved11() { return 0; }
    virtual IVHBase* CreateBase(fstorage* storage, const VEXAllocator* allocator, int mode);  // 12
    virtual void DestroyBase(IVHBase* base);                                                  // 13

    uint32_t Major() override { return 6; }
    uint32_t Minor() override { return 1; }
    uint32_t CrFix() override { return 1; }
    uint32_t Build() override { return 27; }
    const char* Text() override { return "6.1.1.27"; }

private:
    struct Base : IVHBase {
        const VEXAllocator* allocator;
    };
};
