#pragma once

// Images of a mail decoded by libgd through our own I/O context, served row by row.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gd.h>

#include "internal/logo/logo_types.h"

namespace ap::logo {

enum ImageType : int { kGif = 0, kPng = 1, kJpeg = 2, kUnrecognised = 4 };

// The decoders, replaceable so that a test can see which of them ran.
struct ImageReaders {
    using Reader = gdImagePtr (*)(gdIOCtxPtr);
    Reader gif;
    Reader png;
    Reader jpeg;
};
const ImageReaders& GdReaders();

ImageType SniffImageType(ImageDataProviderI& data);
gdImagePtr DecodeImage(gdIOCtxPtr context, ImageType type, const ImageReaders& readers = GdReaders());
gdImagePtr DecodeAnyImage(gdIOCtxPtr context, const ImageReaders& readers = GdReaders());

// Empty when no reader decodes the data. An exception of the byte source passes out unchanged.
std::shared_ptr<ImageI> CreateImageProvider(std::shared_ptr<ImageDataProviderI> data,
                                            const ImageReaders& readers = GdReaders());

struct ImageSize {
    uint32_t width;
    uint32_t height;
};
// The size that a PNG IHDR, a GIF logical screen or a JPEG frame header declares, read without
// decoding; the position is back at 0 afterwards.
std::optional<ImageSize> DeclaredImageSize(ImageDataProviderI& data);

// Sends libgd's warnings to the trace channel at debug level; installed once for the process.
void InstallGdErrorTrace();

}  // namespace ap::logo

namespace gd {

class ImgProvider : public ap::logo::ImageI {
public:
    explicit ImgProvider(gdImagePtr image);

    uint32_t Width() override { return static_cast<uint32_t>(image_->sx); }
    uint32_t Height() override { return static_cast<uint32_t>(image_->sy); }
    const int* Row(uint32_t y) override;
    void Color(int value, int32_t& red, int32_t& green, int32_t& blue) override;

protected:
    gdImagePtr image_;

private:
    std::vector<std::unique_ptr<int[]>> rows_;
};

class AutoImg : public ImgProvider {
public:
    explicit AutoImg(gdImagePtr image) : ImgProvider(image) {}
    ~AutoImg() override { gdImageDestroy(image_); }
    AutoImg(const AutoImg&) = delete;
    AutoImg& operator=(const AutoImg&) = delete;
};

}  // namespace gd
