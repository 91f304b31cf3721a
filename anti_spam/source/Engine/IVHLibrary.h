#pragma once

// The image-signature library as the engine sees it: interface 205020000 in the library context,
// its configuration, the signature data of one image, its bases and their section searchers, and
// the QR scanner and image decoders it is configured with. Until the library itself lands, the
// built-in part answers with empty data; the operations below are its binding slots.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "DIdavo/VEXAllocator.h"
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
};

// The image-signature library interface (205020000).
class IVHLibraryInterface : public PluginInterface, public INonCopyable {
public:
    IVHLibraryInterface(const VEXAllocator* allocator, dynamic_context_t* context)
        : PluginInterface(allocator, context) {}

    virtual IVHConfig* CreateConfig(const VEXAllocator* allocator) {  // 4
        void* memory = VEXMalloc(allocator, sizeof(IVHConfig));
        return memory != nullptr ? new (memory) IVHConfig : nullptr;
    }
    virtual void DestroyConfig(const VEXAllocator* allocator, IVHConfig* config) {  // 5
        if (config == nullptr) return;
        config->~IVHConfig();
        VEXFree(allocator, config);
    }
    // Data of encoded image bytes; null with a non-zero code on failure.
    virtual IVHData* CreateDataFromBuffer(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length,
                                          void* data_argument, const IVHConfig* config, int* code) {  // 6
        return EmptyData(allocator, code);
    }
    virtual IVHData* CreateDataFromContainer(const VEXAllocator* allocator, IImageContainer* container,
                                             void* data_argument, const IVHConfig* config, int* code) {  // 7
        return EmptyData(allocator, code);
    }
    virtual void DestroyData(const VEXAllocator* allocator, IVHData* data) {  // 8
        if (data == nullptr) return;
        VEXFree(allocator, data->signatures);
        VEXFree(allocator, data);
    }
    // Texts are allocated from the allocator given; 0 or a code.
    virtual int BytesToText(const VEXAllocator* allocator, const uint8_t* bytes, uint64_t length, char** text) {  // 9
        *text = nullptr;
        return 13;
    }
    virtual int SignatureToText(const VEXAllocator* allocator, const IVHFoundSignature* signature, char** text) {  // 10
        *text = nullptr;
        return 13;
    }
    // 1 for bytes the library recognises as an image.
    virtual int IsImage(const uint8_t* bytes, uint64_t length) { return 0; }  // 11
    // The built-in part's bases load nothing.
    virtual IVHBase* CreateBase(fstorage* storage, const VEXAllocator* allocator, int mode) {  // 12
        if (storage == nullptr || allocator == nullptr) return nullptr;
        void* memory = VEXMalloc(allocator, sizeof(Base));
        if (memory == nullptr) return nullptr;
        auto* base = new (memory) Base;
        base->allocator = allocator;
        return base;
    }
    virtual void DestroyBase(IVHBase* base) {  // 13
        if (base == nullptr) return;
        auto* own = static_cast<Base*>(base);
        const VEXAllocator* allocator = own->allocator;
        own->~Base();
        VEXFree(allocator, own);
    }
    // The signature's data is allocated from the allocator given; 0 or a code.
    virtual int MakeIVHSignatureFromString(const VEXAllocator* allocator, const char* text, int kind,
                                           IVHSignature* signature) {  // 14
        return 13;
    }

    uint32_t Major() override { return 6; }
    uint32_t Minor() override { return 1; }
    uint32_t CrFix() override { return 1; }
    uint32_t Build() override { return 27; }
    const char* Text() override { return "6.1.1.27"; }

private:
    static IVHData* EmptyData(const VEXAllocator* allocator, int* code) {
        void* memory = VEXCalloc(allocator, sizeof(IVHData));
        *code = memory != nullptr ? 0 : 3;
        return static_cast<IVHData*>(memory);
    }

    struct Base : IVHBase {
        const VEXAllocator* allocator;
        const VEXAllocator* GetAllocator() override { return allocator; }
    };
};
