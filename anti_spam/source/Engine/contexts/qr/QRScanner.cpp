// The QR scanner and the image decoders the image pass is configured with: PNG frames decoded
// with libpng, QR codes read with zxing-cpp. JPEG and GIF decoding waits for the image library;
// their factories decode nothing.

#include <png.h>

// Must stand before the zxing-cpp header: it makes Result::text() return a UTF-8 std::string,
// which is what the scanner stores.
#define ZX_USE_UTF8 1
#include <ReadBarcode.h>

#include <cstring>
#include <string>
#include <vector>

#include "IImageContainer.h"
#include "IVHLibrary.h"

namespace {

// Frames larger than this are not decoded: a hostile header must not size a huge buffer.
constexpr uint64_t kMaxPixels = 64u * 1024 * 1024;

// Holds one byte per pixel with rows packed, so the pixel count is width times height.
class GreyFrame : public IImageExtractor {
public:
    GreyFrame(std::vector<uint8_t> pixels, uint32_t width, uint32_t height)
        : pixels_(std::move(pixels)), width_(width), height_(height) {}
    uint32_t GetWidth() const override { return width_; }
    uint32_t GetHeight() const override { return height_; }
    // The caller's buffer must have room for width times height bytes; no size is passed to check
    // against.
    bool Extract(uint8_t* buffer) override {
        if (buffer == nullptr || pixels_.empty()) return false;
        std::memcpy(buffer, pixels_.data(), pixels_.size());
        return true;
    }

private:
    std::vector<uint8_t> pixels_;
    uint32_t width_;
    uint32_t height_;
};

class SingleFrameContainer : public IImageContainer {
public:
    SingleFrameContainer(std::vector<uint8_t> pixels, uint32_t width, uint32_t height)
        : frame_(std::move(pixels), width, height) {}
    uint64_t GetFrameCount() const override { return 1; }
    // The frame belongs to the container, so the pointer is good only as long as the container
    // lives.
    IImageExtractor* GetFrame(uint64_t index) override { return index == 0 ? &frame_ : nullptr; }

private:
    GreyFrame frame_;
};

class PngFactory : public IImageContainerFactory {
public:
    // Null means "not decodable here", which lets FeedQRScanner go on to the next factory.
    std::shared_ptr<IImageContainer> Create(const uint8_t* bytes, uint64_t length) const override {
        if (bytes == nullptr || length < 8 || png_sig_cmp(bytes, 0, 8) != 0) return nullptr;
        png_image image;
        std::memset(&image, 0, sizeof(image));
        // libpng's simplified API requires a zeroed structure with the version set before the read
        // begins.
        image.version = PNG_IMAGE_VERSION;
        if (png_image_begin_read_from_memory(&image, bytes, length) == 0) return nullptr;
        // The header is parsed but no pixels are decoded yet, so the size is checked before memory
        // is allocated. The product is 64-bit because 65536 x 65536 would wrap to 0 in 32 bits;
        // 8192 x 8192 is exactly the limit and still passes.
        if (image.width == 0 || image.height == 0 || uint64_t{image.width} * image.height > kMaxPixels) {
            png_image_free(&image);
            return nullptr;
        }
        // Has libpng convert whatever the file holds to one grey byte per pixel, the layout the
        // scanner reads. The buffer size below depends on this format, so it must be set first.
        image.format = PNG_FORMAT_GRAY;
        std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
        if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
            png_image_free(&image);
            return nullptr;
        }
        return std::make_shared<SingleFrameContainer>(std::move(pixels), image.width, image.height);
    }
};

class NoFactory : public IImageContainerFactory {
public:
    std::shared_ptr<IImageContainer> Create(const uint8_t*, uint64_t) const override { return nullptr; }
};

// Texts pile up over all Scan calls and are not cleared, so one scanner collects the codes of many
// frames and images.
class ZXingScannerImpl : public qrcode::IScanner {
public:
    void Scan(const uint8_t* grey, uint32_t width, uint32_t height) override {
        if (grey == nullptr || width == 0 || height == 0) return;
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
        // The view refers to the caller's pixels without copying them, which is enough since it is
        // used only within this call.
        const ZXing::ImageView view(grey, static_cast<int>(width), static_cast<int>(height), ZXing::ImageFormat::Lum);
        for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints)) {
            if (result.isValid()) texts_.push_back(result.text());
        }
    }
    size_t GetTextsCount() const override { return texts_.size(); }
    // The pointer belongs to the scanner and may become invalid at the next Scan, which can move
    // the strings. The length matters for texts with embedded zero bytes.
    const char* GetText(size_t index, size_t* length) const override {
        if (index >= texts_.size()) {
            if (length != nullptr) *length = 0;
            return nullptr;
        }
        if (length != nullptr) *length = texts_[index].size();
        return texts_[index].c_str();
    }

private:
    std::vector<std::string> texts_;
};

}  // namespace

std::unique_ptr<qrcode::IScanner> qrcode::CreateScanner() { return std::make_unique<ZXingScannerImpl>(); }

std::shared_ptr<IImageContainerFactory> png::CreateImageContainerFactory() { return std::make_shared<PngFactory>(); }
std::shared_ptr<IImageContainerFactory> jpg::CreateImageContainerFactory() { return std::make_shared<NoFactory>(); }
std::shared_ptr<IImageContainerFactory> gif::CreateImageContainerFactory() { return std::make_shared<NoFactory>(); }

// Tries PNG, JPEG and GIF in that order and stops at the first factory that returns a container,
// even if no code is found in it.
void FeedQRScanner(const IVHConfig* config, const uint8_t* bytes, uint64_t length) {
    if (config == nullptr || config->qr_scanner == nullptr) return;
    for (const auto* factory : {&config->png_factory, &config->jpg_factory, &config->gif_factory}) {
        if (!*factory) continue;
        std::shared_ptr<IImageContainer> container = (*factory)->Create(bytes, length);
        if (container) {
            FeedQRScanner(config, container.get());
            return;
        }
    }
}

void FeedQRScanner(const IVHConfig* config, IImageContainer* container) {
    if (config == nullptr || config->qr_scanner == nullptr || container == nullptr) return;
    for (uint64_t i = 0; i < container->GetFrameCount(); ++i) {
        IImageExtractor* frame = container->GetFrame(i);
        if (frame == nullptr) continue;
        const uint64_t pixels = uint64_t{frame->GetWidth()} * frame->GetHeight();
        // The limit is applied again because a container passed in directly need not have gone
        // through the PNG factory's check. An oversized or empty frame is skipped, and the
        // remaining frames are still scanned.
        if (pixels == 0 || pixels > kMaxPixels) continue;
        std::vector<uint8_t> grey(pixels);
        if (frame->Extract(grey.data())) config->qr_scanner->Scan(grey.data(), frame->GetWidth(), frame->GetHeight());
    }
}
