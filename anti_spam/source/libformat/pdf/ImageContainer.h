#pragma once

// The raster images of a PDF document that can be decoded, each offered as an extractor that
// writes an 8-bit grey raster (0 black, 255 white).

#include <cstdint>
#include <memory>
#include <vector>

#include "DataProviders.h"
#include "IImageContainer.h"

class QPDF;

namespace pdf {

class IColorConverter : public INonCopyable {
public:
    virtual uint64_t GetRowSize(uint64_t width) const = 0;
    virtual void ConvertRow(const uint8_t* source, uint8_t* destination, uint64_t width) const = 0;
};

// None (logged) for a colour space and depth that cannot be turned grey.
std::unique_ptr<IColorConverter> CreateColorConverter(const ImageRecord& record);

class ImageExtractor : public IImageExtractor {
public:
    // Throws std::runtime_error for a zero width or height.
    ImageExtractor(std::unique_ptr<IDataProviderFactory> source, std::unique_ptr<IColorConverter> converter,
                   uint32_t width, uint32_t height);

    uint32_t GetWidth() const override { return width_; }
    uint32_t GetHeight() const override { return height_; }
    // The caller supplies width x height bytes; false once the image was extracted.
    bool Extract(uint8_t* buffer) override;

private:
    std::unique_ptr<IDataProviderFactory> source_;
    std::unique_ptr<IColorConverter> converter_;
    uint32_t width_;
    uint32_t height_;
    bool extracted_ = false;
};

class ImageContainer : public IImageContainer {
public:
    // The document is needed only while the list is built.
    explicit ImageContainer(QPDF& document);

    uint64_t GetFrameCount() const override { return extractors_.size(); }
    // Throws std::out_of_range past the count.
    IImageExtractor* GetFrame(uint64_t index) override;

private:
    std::vector<std::unique_ptr<ImageExtractor>> extractors_;
};

}  // namespace pdf
