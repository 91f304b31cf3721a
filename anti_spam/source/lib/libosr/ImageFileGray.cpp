#include "ImageFileGray.h"

#include <math.h>
#include <string.h>

#include "DIdavo/VexMemory.h"
#include "ZarCodes.h"

namespace ZAR {

namespace {

uint8_t Stretch(int32_t a) {
    if (a < -70) {
        return 0;
    }
    if (a > 18175) {
        return 255;
    }
    return static_cast<uint8_t>(a / 71);
}

struct ContrastStretch {
    uint8_t operator()(uint32_t v, uint32_t) const { return Stretch((static_cast<int32_t>(v) - 92) * 255); }
};

struct SharpenStretch {
    uint8_t operator()(uint32_t v, uint32_t t) const {
        return Stretch((11 * static_cast<int32_t>(t) - 10 * static_cast<int32_t>(v) - 92) * 255);
    }
};

}  // namespace

ImageFileGray::~ImageFileGray() { ReleasePixels(); }

void ImageFileGray::ReleasePixels() {
    if (pixels_ != nullptr) {
        VEXFree(allocator_, pixels_);
        pixels_ = nullptr;
    }
}

int ImageFileGray::SetSize(int16_t width, int16_t height) {
    if (width <= 0 || height <= 0) {
        return kZarTooSmall;
    }
    if (width > kMaxWidth) {
        return kZarTooLarge;
    }
    width_ = width;
    height_ = height;
    ReleasePixels();
    pixels_ = vex::NewArray<uint8_t>(allocator_, static_cast<size_t>(width) * static_cast<size_t>(height));
    return pixels_ == nullptr ? kZarNoMemory : kZarOk;
}

int ImageFileGray::SetPixels(const uint8_t* source) {
    if (pixels_ == nullptr || source == nullptr) {
        return kZarInvalidData;
    }
    memcpy(pixels_, source, static_cast<size_t>(width_) * static_cast<size_t>(height_));
    if (Smooth(1, 50, ContrastStretch{}) == kZarOk) {
        Smooth(1, 255, SharpenStretch{});
    }
    return kZarOk;
}

int ImageFileGray::GetSize(int16_t* width, int16_t* height) const {
    if (pixels_ == nullptr) {
        return kZarInvalidData;
    }
    *width = width_;
    *height = height_;
    return kZarOk;
}

int ImageFileGray::GetDifference(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int32_t* difference) const {
    if (pixels_ == nullptr) {
        return kZarInvalidData;
    }
    if (x0 < 0 || x1 < 0 || y0 < 0 || y1 < 0 || x0 >= width_ || x1 >= width_ || y0 >= height_ || y1 >= height_) {
        return kZarInvalidArgument;
    }
    *difference = int32_t{pixels_[x1 + width_ * y1]} - int32_t{pixels_[x0 + width_ * y0]};
    return kZarOk;
}

int ImageFileGray::GetPixel(int16_t x, int16_t y, uint8_t* value) const {
    *value = pixels_[x + width_ * y];
    return kZarOk;
}

int ImageFileGray::SmoothingWeights(const VEXAllocator* allocator, int n, uint16_t** weights) {
    double* w = vex::NewArray<double>(allocator, static_cast<size_t>(n) + 1);
    uint16_t* q = vex::NewArray<uint16_t>(allocator, static_cast<size_t>(n) + 1);
    if (w == nullptr || q == nullptr) {
        if (w != nullptr) {
            VEXFree(allocator, w);
        }
        if (q != nullptr) {
            VEXFree(allocator, q);
        }
        return kZarNoMemory;
    }
    const double sigma = n / 3.329042969;
    for (int i = 0; i <= n; ++i) {
        w[i] = exp(-static_cast<double>(i * i) / (2 * sigma * sigma)) / sqrt(2 * M_PI * sigma);
    }
    double side = 0;
    for (int i = 1; i <= n; ++i) {
        side += w[i];
    }
    const double total = w[0] + 2 * side;
    for (int i = 0; i <= n; ++i) {
        q[i] = static_cast<uint16_t>(static_cast<int32_t>(4096 / total * w[i]));
    }
    VEXFree(allocator, w);
    *weights = q;
    return kZarOk;
}

namespace {

// Pixels from..to - 1 of one output row: each mixed with its taps (pixels at fixed offsets from
// it: the same column of other rows, or neighbours in its own row), a tap counting only when it
// lies within `range` of the centre. Branch-free and in doubles, so that it vectorises: the
// quotient of two integers below 2^21 and 2^14 cannot round across an integer, and truncated it
// is the integer division.
template <int FixedTaps, class Transfer>
void MixRowOf(const uint8_t* centre, const ptrdiff_t* offsets, const uint16_t* weights, int dynamic_taps, int from,
              int to, uint16_t q0, int range, Transfer transfer, uint8_t* out) {
    const int taps = FixedTaps > 0 ? FixedTaps : dynamic_taps;
    for (int x = from; x < to; ++x) {
        const int t = centre[x];
        uint32_t sum = static_cast<uint32_t>(t) * q0;
        uint32_t weight = q0;
        for (int k = 0; k < taps; ++k) {
            const int u = centre[x + offsets[k]];
            const uint32_t near = static_cast<uint32_t>(u - t + range) <= static_cast<uint32_t>(2 * range);
            sum += near * static_cast<uint32_t>(u) * weights[k];
            weight += near * weights[k];
        }
        const uint32_t v = static_cast<uint32_t>(static_cast<double>(sum) / static_cast<double>(weight));
        out[x] = transfer(v, static_cast<uint32_t>(t));
    }
}

// Most pixels of the one-pixel smoothing have two taps: a loop of known length unrolls.
template <class Transfer>
void MixRow(const uint8_t* centre, const ptrdiff_t* offsets, const uint16_t* weights, int taps, int from, int to,
            uint16_t q0, int range, Transfer transfer, uint8_t* out) {
    if (taps == 2) {
        MixRowOf<2>(centre, offsets, weights, taps, from, to, q0, range, transfer, out);
    } else {
        MixRowOf<0>(centre, offsets, weights, taps, from, to, q0, range, transfer, out);
    }
}

}  // namespace

// Two directional passes: down the columns from the pixels into a work copy, then along the rows
// back into the pixels. Neighbours further than `range` from the centre do not mix with it, which
// keeps edges. The centre always counts, so a weight total is never 0.
template <class Transfer>
int ImageFileGray::Smooth(int n, int range, Transfer transfer) {
    const size_t count = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    uint16_t* q = nullptr;
    if (SmoothingWeights(allocator_, n, &q) != kZarOk) {
        return kZarNoMemory;
    }
    uint8_t* work = vex::NewArray<uint8_t>(allocator_, count);
    ptrdiff_t* offsets = vex::NewArray<ptrdiff_t>(allocator_, 2 * static_cast<size_t>(n));
    uint16_t* weights = vex::NewArray<uint16_t>(allocator_, 2 * static_cast<size_t>(n));
    if (work == nullptr || offsets == nullptr || weights == nullptr) {
        for (void* block : {static_cast<void*>(work), static_cast<void*>(offsets), static_cast<void*>(weights), static_cast<void*>(q)}) {
            if (block != nullptr) {
                VEXFree(allocator_, block);
            }
        }
        return kZarNoMemory;
    }
    const int w = width_;
    const int h = height_;
    // The taps of a pixel at (x, y) of a w x h raster along one axis: `step` apart, `before` and
    // `after` of them on either side.
    auto taps_for = [&](int before, int after, ptrdiff_t step) {
        int taps = 0;
        for (int d = 1; d <= n; ++d) {
            if (d <= before) {
                offsets[taps] = -d * step;
                weights[taps++] = q[d];
            }
            if (d <= after) {
                offsets[taps] = d * step;
                weights[taps++] = q[d];
            }
        }
        return taps;
    };
    // Row by row although the pass runs down the columns: it reads only the pixels and writes only
    // the copy, so the order does not change the result, and rows are what the cache holds.
    for (int y = 0; y < h; ++y) {
        const int taps = taps_for(y, h - 1 - y, w);
        const size_t at = static_cast<size_t>(w) * y;
        MixRow(pixels_ + at, offsets, weights, taps, 0, w, q[0], range, transfer, work + at);
    }
    // Along the rows the pixels near the ends have fewer neighbours; those between have all 2n.
    const int inner_from = n < w ? n : w;
    const int inner_to = w - n > inner_from ? w - n : inner_from;
    for (int y = 0; y < h; ++y) {
        const size_t at = static_cast<size_t>(w) * y;
        for (int x = 0; x < w; ++x) {
            if (x == inner_from && inner_to > inner_from) {
                const int taps = taps_for(n, n, 1);
                MixRow(work + at, offsets, weights, taps, inner_from, inner_to, q[0], range, transfer, pixels_ + at);
                x = inner_to - 1;
                continue;
            }
            const int taps = taps_for(x, w - 1 - x, 1);
            MixRow(work + at, offsets, weights, taps, x, x + 1, q[0], range, transfer, pixels_ + at);
        }
    }
    VEXFree(allocator_, weights);
    VEXFree(allocator_, offsets);
    VEXFree(allocator_, work);
    VEXFree(allocator_, q);
    return kZarOk;
}

}  // namespace ZAR
