/*
 * Checks a grey image, finds its QR codes with ZXing and appends their texts to a list that
 * successive scans share. Scan validates before it reads, and callers then fetch the results by
 * index.
 */
#include "QRScanner.h"

#define ZX_USE_UTF8 1
#include <ReadBarcode.h>

#include <stdexcept>

namespace qrcode {

void ZXingScannerImpl::CheckImage(const uint8_t* pixels, uint32_t width, uint32_t height) const {
    if (width < GetMinImageSide())
        throw std::invalid_argument("image width is too small");
    if (width > GetMaxImageSide())
        throw std::invalid_argument("image width is too big");
    if (height < GetMinImageSide())
        throw std::invalid_argument("image height is too small");
    if (height > GetMaxImageSide())
        throw std::invalid_argument("image height is too big");
    if (pixels == nullptr)
        throw std::invalid_argument("image buffer is nullptr");
}

int ZXingScannerImpl::Scan(const uint8_t* pixels, uint32_t width, uint32_t height) {
    CheckImage(pixels, width, height);
    // CheckImage has capped both sides at 10000, so they fit in an int. The row stride equals the
    // width, so rows must be packed without padding.
    const ZXing::ImageView view(pixels, static_cast<int>(width), static_cast<int>(height), ZXing::ImageFormat::Lum,
                                static_cast<int>(width), 1);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setCharacterSet("UTF-8");
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view, hints))
        if (result.isValid())
            texts_.push_back(result.text());
    return 0;
}

// The returned pointer leads into texts_, so a later Scan that adds a text can invalidate it. An
// index out of range makes at() throw std::out_of_range.
const char* ZXingScannerImpl::GetText(uint64_t index, uint64_t* length) const {
    const std::string& text = texts_.at(index);
    if (length != nullptr)
        *length = text.size();
    return text.c_str();
}

std::unique_ptr<IScanner> CreateScanner() {
    return std::make_unique<ZXingScannerImpl>();
}

}  // namespace qrcode
