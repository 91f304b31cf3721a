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

// Two directional passes: down the columns from the pixels into a work copy, then along the rows
// back into the pixels. Neighbours further than `range` from the centre do not mix with it, which
// keeps edges.
template <class Transfer>
int ImageFileGray::Smooth(int n, int range, Transfer transfer) {
    const size_t count = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    uint16_t* q = nullptr;
    if (SmoothingWeights(allocator_, n, &q) != kZarOk) {
        return kZarNoMemory;
    }
    uint8_t* work = vex::NewArray<uint8_t>(allocator_, count);
    if (work == nullptr) {
        VEXFree(allocator_, q);
        return kZarNoMemory;
    }
    memcpy(work, pixels_, count);
    const int w = width_;
    const int h = height_;
    // Row by row although the pass runs down the columns: it reads only the pixels and writes only
    // the copy, so the order does not change the result, and rows are what the cache holds.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int t = pixels_[x + w * y];
            uint32_t sum = 0;
            uint32_t weight = 0;
            const int from = y - n < 0 ? 0 : y - n;
            const int to = y + n >= h ? h - 1 : y + n;
            for (int yy = from; yy <= to; ++yy) {
                const int u = pixels_[x + w * yy];
                if (u - t >= -range && u - t <= range) {
                    const uint16_t qi = q[yy > y ? yy - y : y - yy];
                    sum += static_cast<uint32_t>(u) * qi;
                    weight += qi;
                }
            }
            if (weight != 0) {
                work[x + w * y] = transfer(sum / weight, static_cast<uint32_t>(t));
            }
        }
    }
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = work + static_cast<size_t>(w) * y;
        uint8_t* out = pixels_ + static_cast<size_t>(w) * y;
        for (int x = 0; x < w; ++x) {
            const int t = row[x];
            uint32_t sum = 0;
            uint32_t weight = 0;
            const int from = x - n < 0 ? 0 : x - n;
            const int to = x + n >= w ? w - 1 : x + n;
            for (int xx = from; xx <= to; ++xx) {
                const int u = row[xx];
                if (u - t >= -range && u - t <= range) {
                    const uint16_t qi = q[xx > x ? xx - x : x - xx];
                    sum += static_cast<uint32_t>(u) * qi;
                    weight += qi;
                }
            }
            if (weight != 0) {
                out[x] = transfer(sum / weight, static_cast<uint32_t>(t));
            }
        }
    }
    VEXFree(allocator_, work);
    VEXFree(allocator_, q);
    return kZarOk;
}

}  // namespace ZAR
