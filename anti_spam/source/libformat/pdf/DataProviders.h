#pragma once

// Pull-style decoders of PDF image streams: the raw bytes at the bottom and one decoder per
// filter above, each reading from the one below. Factories describe the chain once per image;
// every extraction creates a fresh set of sources. Decoding errors are std::runtime_error.

#include <cstdint>
#include <memory>
#include <vector>

#include "plugin/INonCopyable.h"
#include "PdfKinds.h"

class QPDFObjectHandle;
class Buffer;

namespace pdf {

class IDataProvider : public INonCopyable {
public:
    // Bytes delivered (at most n), 0 at the end, negative on error.
    virtual int32_t Read(uint8_t* buffer, uint64_t n) = 0;
};

class IDataProviderFactory : public INonCopyable {
public:
    virtual std::unique_ptr<IDataProvider> Create() = 0;
};

class IImageDataProvider : public INonCopyable {
public:
    virtual uint64_t GetLineSize() = 0;
    // Valid until the next call; null at the end.
    virtual const uint8_t* NextLine() = 0;
};

struct PredictorParams {
    uint32_t colors = 0;
    uint32_t columns = 0;
    uint32_t bits = 0;
    uint32_t predictor = 1;

    uint64_t RowSize() const {
        if (bits < 8) {
            return (static_cast<uint64_t>(bits) * columns + 7) / 8;
        }
        return static_cast<uint64_t>(columns) * colors * ((bits + 7) / 8);
    }
};

// An image as the chain and converter see it.
struct ImageRecord {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bits = 0;
    ColorSpaceKind color_space = kColorSpaceUnknown;
    std::vector<FilterKind> filters;
};

std::unique_ptr<IDataProviderFactory> MakeRootFactory(std::shared_ptr<Buffer> data);
std::unique_ptr<IDataProviderFactory> MakeZlibFactory(std::unique_ptr<IDataProviderFactory> below);
std::unique_ptr<IDataProviderFactory> MakeAscii85Factory(std::unique_ptr<IDataProviderFactory> below);
std::unique_ptr<IDataProviderFactory> MakeJpegFactory(std::unique_ptr<IDataProviderFactory> below, uint32_t width,
                                                      uint32_t height, ColorSpaceKind color_space);

PredictorParams ReadPredictorParams(QPDFObjectHandle& stream, size_t filter_index);
// The factory unchanged for predictor 1, wrapped for 2 and 10 to 15, none (logged) otherwise.
// Rows longer than max_row bytes cannot belong to the image and are refused when decoding.
std::unique_ptr<IDataProviderFactory> ApplyPredictor(std::unique_ptr<IDataProviderFactory> factory,
                                                     const PredictorParams& params, uint64_t max_row);

// None when a filter cannot be decoded.
std::unique_ptr<IDataProviderFactory> CreateDataProviderChain(QPDFObjectHandle& stream, const ImageRecord& record,
                                                              uint64_t raster_bytes);

}  // namespace pdf
