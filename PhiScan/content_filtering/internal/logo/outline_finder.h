#pragma once

// Outlines of uniform regions: the downscaled view, the row-pointer matrix and the raster walk.

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/logo/logo_types.h"

namespace logo {

// Nearest-neighbour view of a source that the creator keeps alive; rows are built when asked for.
class ScaledImage : public ap::logo::ImageI {
public:
    ScaledImage(ap::logo::ImageI& source, uint32_t width, uint32_t height);

    uint32_t Width() override { return width_; }
    uint32_t Height() override { return height_; }
    const int* Row(uint32_t y) override;
    void Color(int value, int32_t& red, int32_t& green, int32_t& blue) override {
        source_.Color(value, red, green, blue);
    }

private:
    ap::logo::ImageI& source_;
    uint32_t width_;
    uint32_t height_;
    std::vector<std::unique_ptr<int[]>> rows_;
};

}  // namespace logo

namespace ap::logo {

class FastPixelMatrix {
public:
    // ap::logo::Error "FastPixelMatrix: input pointer is null" for a null image.
    explicit FastPixelMatrix(ImageI* image);

    int At(uint32_t x, uint32_t y) const { return rows_[y][x]; }
    const int* RowAt(uint32_t y) const { return rows_[y]; }
    ImageI& image() const { return *image_; }

private:
    ImageI* image_;
    std::vector<const int*> rows_;
};

}  // namespace ap::logo

namespace logo {

// Two pixel values are alike when their channel sums are within 70 and each channel within 30.
class PixelSimilarity {
public:
    explicit PixelSimilarity(ap::logo::ImageI& image) : image_(image) {}
    bool operator()(int a, int b);

private:
    struct Rgb {
        int32_t r, g, b;
    };
    Rgb ColorOf(int value);

    ap::logo::ImageI& image_;
    // The last two values asked for: the walk compares mostly against the same two colours.
    int cached_value_[2] = {0, 0};
    Rgb cached_rgb_[2] = {};
    bool cached_[2] = {false, false};
    int next_ = 0;
};

class OutlineFinder {
public:
    class HandlerI {
    public:
        // False ends the scan.
        virtual bool OnOutline(const types::OutlinePtr& outline, const types::Rect& box) = 0;
        virtual ~HandlerI() = default;
    };

    void Scan(ap::logo::ImageI* image, HandlerI& handler);

    bool IsOutlineStart(uint32_t x, uint32_t y, int& outer);
    bool IsOutlinePixel(uint32_t x, uint32_t y);
    bool TraceOutline(uint32_t x, uint32_t y, HandlerI& handler);

private:
    bool Similar(int a, int b) { return (*similar_)(a, b); }
    uint8_t& Visited(uint32_t x, uint32_t y) { return visited_[static_cast<size_t>(y) * width_ + x]; }
    int Pixel(uint32_t x, uint32_t y) const { return matrix_->At(x, y); }

    std::unique_ptr<ap::logo::FastPixelMatrix> matrix_;
    std::unique_ptr<PixelSimilarity> similar_;
    std::vector<uint8_t> visited_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    int outer_ = 0;   // A
    int object_ = 0;  // B
};

// Appends a point and drops the ones that lie on a straight run or form a short jog between two
// parallel runs.
void AppendThinned(types::Outline& list, types::OutlinePoint point);

}  // namespace logo
