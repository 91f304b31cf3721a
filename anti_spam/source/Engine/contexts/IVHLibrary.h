#pragma once

// The image-signature library as the engine sees it: interface 205020000 in the library context,
// its configuration, the signature data of one image, its bases, section searchers and compilers,
// and the QR scanner and image decoders it is configured with.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VexMemory.h"
#include "fstorage.h"
#include "plugin/PluginInterface.h"

constexpr uint64_t kIVHInterfaceId = 205020000;

class IImageContainer;

namespace qrcode {

// Reads QR codes from grey frames and keeps every decoded text for the message.
class IScanner {
public:
    virtual ~IScanner() = default;
    virtual void Scan(const uint8_t* grey, uint32_t width, uint32_t height) = 0;
    virtual size_t GetTextsCount() const = 0;
    // Null with length 0 past the end.
    virtual const char* GetText(size_t index, size_t* length) const = 0;
};

// Made by the scanner factory; throws std::bad_alloc or std::runtime_error when it cannot be.
std::unique_ptr<IScanner> CreateScanner();

}  // namespace qrcode

// Turns encoded image bytes into frames; null when the bytes are not of its format or do not
// decode. The container may keep pointers into the bytes.
class IImageContainerFactory {
public:
    virtual ~IImageContainerFactory() = default;
    virtual std::shared_ptr<IImageContainer> Create(const uint8_t* bytes, uint64_t length) const = 0;
};

namespace png {
std::shared_ptr<IImageContainerFactory> CreateImageContainerFactory();
}
namespace jpg {
std::shared_ptr<IImageContainerFactory> CreateImageContainerFactory();
}
namespace gif {
std::shared_ptr<IImageContainerFactory> CreateImageContainerFactory();
}

struct IVHConfig;
// What the image pass does with each image while QR reading is on: decode its frames with the
// configured decoders and hand them to the configured scanner.
void FeedQRScanner(const IVHConfig* config, const uint8_t* bytes, uint64_t length);
void FeedQRScanner(const IVHConfig* config, IImageContainer* container);

// The configuration of one check's image work. Copied by value for per-image variants.
struct IVHConfig {
    uint32_t enabled = 0;
    uint32_t signatures_made = 0;
    uint32_t big_image_size = 0;   // bytes
    uint32_t big_image_limit = 0;  // images
    std::shared_ptr<IImageContainerFactory> png_factory;
    std::shared_ptr<IImageContainerFactory> jpg_factory;
    std::shared_ptr<IImageContainerFactory> gif_factory;
    qrcode::IScanner* qr_scanner = nullptr;  // QR reading is on while set; not owned
    uint32_t qr_scanned = 0;
    // The text-recognition settings; the first four switch its steps.
    uint32_t recognition[6] = {0, 0, 0, 0, 0, 0};
};

// One signature of an image, or one built from text.
struct IVHSignature {
    uint8_t* data = nullptr;
    uint32_t build_length = 0;
    uint32_t kind = 0;
    uint32_t extra = 0;
};

// What a searcher found: owned by whoever holds the record, through its allocator.
struct IVHFoundSignature {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
};

enum : uint32_t { kImageFormatJpeg = 1, kImageFormatPng = 2, kImageFormatGif = 3 };

// The signature data of one processed image.
struct IVHData {
    uint32_t corrupted = 0;
    uint32_t frames = 0;
    uint32_t processed_frames = 0;
    uint32_t text_frames = 0;
    uint32_t symbols = 0;
    uint32_t words = 0;
    uint32_t lines = 0;
    uint32_t best_symbols = 0;
    uint32_t best_words = 0;
    uint32_t best_lines = 0;
    uint32_t best_text_percent = 0;
    uint32_t best_width = 0;
    uint32_t best_height = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;
    IVHSignature* signatures = nullptr;
    uint32_t signature_count = 0;
};

// Searches the signatures of one base section.
class IVHSectionSearcher {
public:
    virtual ~IVHSectionSearcher() {}
    // 0 or a code; on a find the record is filled from the base's allocator.
    virtual int Search(const IVHSignature& signature, bool* found, IVHFoundSignature* record) = 0;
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
// so the order of the virtual operations below is binding. The built-in stand-in makes empty
// data and no signatures; its bases apply an update by appending each update section to the
// section of the same id, and its MD5 compilers write what they were given into their section.
class IVHLibraryInterface : public PluginInterface, public INonCopyable {
public:
    IVHLibraryInterface(const VEXAllocator* allocator, dynamic_context_t* context)
        : PluginInterface(allocator, context) {}

    // The decoding buffers one session reuses for its images: an empty block until images decode.
    virtual void* CreateLibrary(const VEXAllocator* allocator);                 // 4
    virtual void DestroyLibrary(const VEXAllocator* allocator, void* library);  // 5
    virtual IVHConfig* CreateConfig(const VEXAllocator* allocator) {            // 6
        return vex::New<IVHConfig>(allocator);
    }
    virtual void DestroyConfig(const VEXAllocator* allocator, IVHConfig* config) {  // 7
        if (config == nullptr)
            return;
        vex::Delete(allocator, config);
    }
    // Byte count or -1; the stand-in has no serialised form.
    virtual int64_t SerializeConfig(IVHConfig* config, void* block, uint64_t size,
                                    int direction) {  // 8
        return -1;
    }
    // Data of encoded image bytes; null with a non-zero code on failure.
    virtual IVHData* CreateDataFromBuffer(const VEXAllocator* allocator, const uint8_t* bytes,
                                          uint64_t length, void* data_argument, const IVHConfig* config,
                                          int* code) {  // 9
        return EmptyData(allocator, code);
    }
    virtual IVHData* CreateDataFromContainer(const VEXAllocator* allocator, IImageContainer* container,
                                             void* data_argument, const IVHConfig* config, int* code) {  // 10
        return EmptyData(allocator, code);
    }
    virtual void DestroyData(const VEXAllocator* allocator, IVHData* data) {  // 11
        if (data == nullptr)
            return;
        VEXFree(allocator, data->signatures);
        VEXFree(allocator, data);
    }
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
    // 1 for bytes the library recognises as an image.
    virtual int IsImage(const uint8_t* bytes, uint64_t length) { return 0; }  // 20
    virtual uint32_t LibraryVersionMajor() { return 6; }                      // 21
    virtual uint32_t LibraryVersionMinor() { return 1; }                      // 22
    virtual uint32_t LibraryVersionCrFix() { return 1; }                      // 23
    virtual uint32_t LibraryVersionBuild() { return 27; }                     // 24
    virtual const char* LibraryVersionString() { return "6.1.1.27"; }         // 25
    // The signature's data is allocated from the allocator given; 0 or a code.
    virtual int MakeIVHSignatureFromString(const VEXAllocator* allocator, const char* text, int kind,
                                           IVHSignature* signature) {  // 26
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
    static IVHData* EmptyData(const VEXAllocator* allocator, int* code) {
        void* memory = VEXCalloc(allocator, sizeof(IVHData));
        *code = memory != nullptr ? 0 : 3;
        return static_cast<IVHData*>(memory);
    }

    struct Base : IVHBase {
        int UpdateByDiffs(IVHBase* const* updates, uint32_t count, uint8_t flag) override;
        const VEXAllocator* GetAllocator() override { return allocator; }
        fstorage* GetStorage() override { return storage; }
        const VEXAllocator* allocator;
        fstorage* storage;
    };
    struct MD5Compiler;
};
