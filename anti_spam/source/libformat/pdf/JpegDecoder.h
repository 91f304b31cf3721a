#pragma once

#include <cstdint>
#include <memory>

#include "DataProviders.h"

namespace pdf {

struct JpegState;

// JPEG lines through libjpeg, in the image's colour space; errors are std::runtime_error
// "Error extracting JPEG: ...".
class JpegDataProvider : public IImageDataProvider {
public:
    JpegDataProvider(std::unique_ptr<IDataProvider> below, uint32_t width, uint32_t height,
                     ColorSpaceKind color_space);
    ~JpegDataProvider() override;

    uint64_t GetLineSize() override { return line_size_; }
    const uint8_t* NextLine() override;

private:
    std::unique_ptr<IDataProvider> below_;
    std::unique_ptr<JpegState> state_;
    uint64_t line_size_ = 0;
    uint32_t height_;
    uint32_t lines_read_ = 0;
};

}  // namespace pdf
