#pragma once

// The init entry of the image-signature part compiled into the engine library (2); filtration (1)
// and the DNS resolver (4) bring their own. Until that part lands, image signatures register a
// minimal interface whose bases load nothing, since a database refuses a base without it.

#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "fstorage.h"
#include "plugin/PluginInterface.h"

int IVHLibraryInitCallback(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                           uint32_t count);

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
    // A library that knows no signatures yet: an empty block.
    virtual void* CreateLibrary(const VEXAllocator* allocator);               // 4
    virtual void DestroyLibrary(const VEXAllocator* allocator, void* library);  // 5
    virtual int Reserved6() { return 0; }
    virtual int Reserved7() { return 0; }
    virtual int Reserved8() { return 0; }
    virtual int Reserved9() { return 0; }
    virtual int Reserved10() { return 0; }
    virtual int Reserved11() { return 0; }
    virtual IVHBase* CreateBase(fstorage* storage, const VEXAllocator* allocator, int mode);  // 12
    virtual void DestroyBase(IVHBase* base);                                                  // 13
    virtual int Reserved14() { return 0; }
    virtual int Reserved15() { return 0; }
    // The text of a signature item on the allocator; no signatures are made yet, so none (null).
    virtual char* SignatureText(const VEXAllocator* allocator, const void* item, uint32_t value) { return nullptr; }  // 16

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
