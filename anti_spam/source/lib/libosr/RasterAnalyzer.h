#pragma once

// Traces the boundaries of the regions of a grey raster and sorts the contours by size.

#include <stdint.h>

#include "Contour.h"
#include "DIdavo/VEXAllocator.h"
#include "ImageFileGray.h"
#include "wobl/array.h"

namespace ZAR {

// Inclusive limits of a box, in pixels.
struct BoxLimits {
    int16_t min_width;
    int16_t max_width;
    int16_t min_height;
    int16_t max_height;
    bool Holds(int w, int h) const { return w >= min_width && w <= max_width && h >= min_height && h <= max_height; }
};

class RasterAnalyzer {
public:
    static constexpr BoxLimits kCharBox = {1, 90, 5, 40};
    static constexpr BoxLimits kImageLimits = {5, 1500, 5, 1500};
    static constexpr BoxLimits kShapeBox = {5, 600, 5, 600};
    static constexpr BoxLimits kSizedBox = {5, 600, 5, 600};
    static constexpr int kEdgeThreshold = 50;
    static constexpr int kMaxAreaPercent = 80;
    // Contours that fit none of the boxes that all_contours still takes.
    static constexpr int64_t kMaxUnlistedContours = 65536;

    explicit RasterAnalyzer(const VEXAllocator* allocator);
    RasterAnalyzer(const RasterAnalyzer&) = delete;
    RasterAnalyzer& operator=(const RasterAnalyzer&) = delete;

    int AnalyzeRaster(const Raster* raster);
    // Polarity 1: a dark region starts at the pixel, 2: a bright one, 0: none.
    int ClassifySeed(int x, int y, int* polarity);
    int TraceContour(int x, int y, int polarity, Contour* contour);

    ContourList char_contours;
    ContourList shape_contours;
    ContourList sized_contours;
    ContourList all_contours;

private:
    void ReleaseLists();
    int Analyze();
    int Difference(int x0, int y0, int x1, int y1, int32_t* d) const;

    int16_t width_ = 0;
    int16_t height_ = 0;
    wobl::array<uint8_t> visited_;
    const Raster* raster_ = nullptr;
    const uint8_t* direct_ = nullptr;  // the pixels when the raster is a grey image
    const VEXAllocator* allocator_;
};

}  // namespace ZAR
