#pragma once

// The grey raster the recogniser reads: 8-bit pixels, 0 black, row-major, stride the width.

#include <stdint.h>

#include "DIdavo/VEXAllocator.h"

namespace ZAR {

class Raster {
public:
    virtual ~Raster() = default;
    virtual int GetSize(int16_t* width, int16_t* height) const = 0;
    // pixel(x1, y1) - pixel(x0, y0).
    virtual int GetDifference(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int32_t* difference) const = 0;
    virtual int GetPixel(int16_t x, int16_t y, uint8_t* value) const = 0;
    virtual int GetExtra(uint64_t* value) const {
        *value = 0;
        return 0;
    }
    virtual const uint8_t* GetData() const = 0;
};

class ImageFileGray : public Raster {
public:
    static constexpr int16_t kMaxWidth = 1500;

    explicit ImageFileGray(const VEXAllocator* allocator) : allocator_(allocator) {}
    ~ImageFileGray() override;
    ImageFileGray(const ImageFileGray&) = delete;
    ImageFileGray& operator=(const ImageFileGray&) = delete;

    int SetSize(int16_t width, int16_t height);
    // Copies width x height bytes and drives them towards black and white.
    int SetPixels(const uint8_t* source);

    int GetSize(int16_t* width, int16_t* height) const override;
    int GetDifference(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int32_t* difference) const override;
    // Unchecked, as callers inside the raster are.
    int GetPixel(int16_t x, int16_t y, uint8_t* value) const override;
    const uint8_t* GetData() const override { return pixels_; }
    int32_t GetIndex() const { return index_; }
    int16_t width() const { return width_; }
    int16_t height() const { return height_; }

    // The 12-bit smoothing weights for offsets 0 .. n; 4 when memory is short.
    static int SmoothingWeights(const VEXAllocator* allocator, int n, uint16_t** weights);

private:
    // The transfer is a template argument so that the per-pixel call inlines.
    template <class Transfer>
    int Smooth(int n, int range, Transfer transfer);
    void ReleasePixels();

    const VEXAllocator* allocator_;
    uint8_t* pixels_ = nullptr;
    int16_t width_ = 0;
    int16_t height_ = 0;
    int32_t index_ = -1;
};

}  // namespace ZAR
