#pragma once

// The image-signature library as the engine sees it: interface 205020000 in the library context,
// with its bases, section searchers and compilers. Configuration, image data, containers and the
// QR scanner are the image library's own records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VexMemory.h"
#include "IVHConfig.h"
#include "IVHData.h"
#include "ImageContainers.h"
#include "QRScanner.h"
#include "WorkBuffers.h"
#include "fstorage.h"
#include "plugin/PluginInterface.h"

constexpr uint64_t kIVHInterfaceId = 205020000;

// What a searcher found: owned by whoever holds the record, through its allocator.
struct IVHFoundSignature {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
};

// Searches the signatures of one base section.
class IVHSectionSearcher {
public:
    virtual ~IVHSectionSearcher() {}
    // 0 or a code; on a find the record is filled from the base's allocator.
    virtual int Search(const IVHSignatureEntry& signature, bool* found, IVHFoundSignature* record) = 0;
};

// An image-signature base over a storage. Slot 2 loads its checksum sections.
class IVHBase {
public:
    virtual ~IVHBase() {}
    virtual int Load(int create_missing, int flag) { return 0; }
    // Fills the configuration from the bases: 0 or a code.
    virtual int FillConfig(IVHConfig* config) { return 0; }
    // The searcher of a section, owned by the base: 0 or a code.
    virtual int GetSearcher(uint32_t section_id, IVHSectionSearcher** searcher) {
        *searcher = nullptr;
        return 13;
    }
    virtual const VEXAllocator* GetAllocator() { return nullptr; }
    virtual fstorage* GetStorage() { return nullptr; }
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

// The image-signature library interface (205020000). Callers reach the operations by their slot,
// so the order of the virtual operations below is binding. Image data is the image library's;
// until its bases land, the built-in bases apply an update by appending each update section to
// the section of the same id, and its MD5 compilers write what they were given into their section.
class IVHLibraryInterface : public PluginInterface, public INonCopyable {
public:
    IVHLibraryInterface(const VEXAllocator* allocator, dynamic_context_t* context)
        : PluginInterface(allocator, context) {}

    // The decoding buffers one session reuses for all its images.
    virtual void* CreateLibrary(const VEXAllocator* allocator);                 // 4
    virtual void DestroyLibrary(const VEXAllocator* allocator, void* library);  // 5
    virtual IVHConfig* CreateConfig(const VEXAllocator* allocator);             // 6
    virtual void DestroyConfig(const VEXAllocator* allocator, IVHConfig* config);  // 7
    // The 176-byte block: byte count or -1.
    virtual int64_t SerializeConfig(IVHConfig* config, void* block, uint64_t size, int direction);  // 8
    // Data of encoded image bytes; the data argument is the session's work buffers. Null or a
    // result to destroy, with the library's code.
    virtual IVHData* CreateDataFromBuffer(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length,
                                          void* data_argument, IVHConfig* config, int* code);  // 9
    virtual IVHData* CreateDataFromContainer(const VEXAllocator* allocator, IImageContainer* container,
                                             void* data_argument, IVHConfig* config, int* code);  // 10
    virtual void DestroyData(const VEXAllocator* allocator, IVHData* data);  // 11
    virtual IVHBase* CreateBase(fstorage* storage, const VEXAllocator* allocator, int mode);             // 12
    virtual void DestroyBase(IVHBase* base);                                                             // 13
    virtual IVHCompiler* IVHCompilerCreate(const VEXAllocator* allocator, int kind, void* classifier) {  // 14
        return nullptr;
    }
    virtual void DestroyCompiler(IVHCompiler* compiler);  // 15
    // Texts are allocated from the allocator given; 0 or a code.
    virtual int IVHSignature2TXT(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length,
                                 char** text) {  // 16
        *text = nullptr;
        return 13;
    }
    virtual int CompareIVHSignatures(const char* first, const char* second, int kind, int* result) {  // 17
        return 13;
    }
    virtual int GetExtendedIVHSignatureFromFile(const VEXAllocator* allocator, const uint8_t* bytes,
                                                uint64_t length, void** frames, uint64_t* count) {  // 18
        return 13;
    }
    virtual int SignatureToText(const VEXAllocator* allocator, const IVHFoundSignature* signature,
                                char** text) {  // 19
        *text = nullptr;
        return 13;
    }
    // 1 for bytes of a format the library makes signatures of.
    virtual int IsImage(const uint8_t* bytes, uint64_t length);  // 20
    virtual uint32_t LibraryVersionMajor() { return 6; }                      // 21
    virtual uint32_t LibraryVersionMinor() { return 1; }                      // 22
    virtual uint32_t LibraryVersionCrFix() { return 1; }                      // 23
    virtual uint32_t LibraryVersionBuild() { return 27; }                     // 24
    virtual const char* LibraryVersionString() { return "6.1.1.27"; }         // 25
    // The signature's data is allocated from the allocator given; 0 or a code.
    virtual int MakeIVHSignatureFromString(const VEXAllocator* allocator, const char* text, int kind,
                                           IVHSignatureEntry* signature) {  // 26
        return 13;
    }
    virtual IVHCompiler* CreateMD5Compiler(const VEXAllocator* allocator, uint32_t section);  // 27

    // The flag of the stand-in's last update-by-diffs, -1 before any.
    static int LastUpdateFlag();

    uint32_t Major() override { return LibraryVersionMajor(); }
    uint32_t Minor() override { return LibraryVersionMinor(); }
    uint32_t CrFix() override { return LibraryVersionCrFix(); }
    uint32_t Build() override { return LibraryVersionBuild(); }
    const char* Text() override { return LibraryVersionString(); }

private:
    struct Base : IVHBase {
        int UpdateByDiffs(IVHBase* const* updates, uint32_t count, uint8_t flag) override;
        const VEXAllocator* GetAllocator() override { return allocator; }
        fstorage* GetStorage() override { return storage; }
        const VEXAllocator* allocator;
        fstorage* storage;
    };
    struct MD5Compiler;
};
