#pragma once

// The init entry of the image-signature part compiled into the engine library (2); filtration (1)
// and the DNS resolver (4) bring their own. Until that part lands, image signatures register a
// stand-in interface, since a database refuses a base without it: its bases load nothing and
// apply an update by appending each update section to the section of the same id; its MD5
// compilers write what they were given into their section.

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
    virtual int UpdateByDiffs(IVHBase* const* updates, uint32_t count, uint8_t flag) { return 0; }
};

struct IVHInformation {
    const void* data;
    uint32_t size;
    uint32_t reserved;
};

// Collects signatures of one kind and writes them into its section.
class IVHCompiler {
public:
    virtual ~IVHCompiler() {}
    // -1 on failure.
    virtual int InsertInformation(const IVHInformation& information, const char* text) = 0;
    virtual bool HasData() const = 0;
    virtual int CompileTo(fstorage* storage) = 0;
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
    virtual IVHCompiler* CreateMD5Compiler(const VEXAllocator* allocator, uint32_t section);  // 14
    virtual void DestroyCompiler(IVHCompiler* compiler);                                      // 15
    // The text of a signature item on the allocator; no signatures are made yet, so none (null).
    virtual char* SignatureText(const VEXAllocator* allocator, const void* item, uint32_t value) { return nullptr; }  // 16

    // The flag of the stand-in's last update-by-diffs, -1 before any.
    static int LastUpdateFlag();

    uint32_t Major() override { return 6; }
    uint32_t Minor() override { return 1; }
    uint32_t CrFix() override { return 1; }
    uint32_t Build() override { return 27; }
    const char* Text() override { return "6.1.1.27"; }

private:
    struct Base : IVHBase {
        int UpdateByDiffs(IVHBase* const* updates, uint32_t count, uint8_t flag) override;
        const VEXAllocator* allocator;
        fstorage* storage;
    };
    struct MD5Compiler;
};
