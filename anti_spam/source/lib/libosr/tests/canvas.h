#pragma once

// Synthetic grey rasters for the recogniser's tests: a white field with black shapes.

#include <stdint.h>

#include <functional>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "ImageFileGray.h"

namespace osrtest {

struct Canvas {
    Canvas(int w, int h, uint8_t background = 255) : width(w), height(h), pixels(size_t(w) * h, background) {}

    void Fill(const std::function<bool(int, int)>& inside, uint8_t value = 0) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (inside(x, y))
                    pixels[size_t(y) * width + x] = value;
    }
    void Rect(int x0, int y0, int w, int h, uint8_t value = 0) {
        Fill([=](int x, int y) { return x >= x0 && x < x0 + w && y >= y0 && y < y0 + h; }, value);
    }

    int width;
    int height;
    std::vector<uint8_t> pixels;
};

// The canvas as the recogniser's preprocessed raster.
struct Image {
    explicit Image(const Canvas& canvas) : image(vex_default_allocator()) {
        set_size = image.SetSize(int16_t(canvas.width), int16_t(canvas.height));
        if (set_size == 0)
            image.SetPixels(canvas.pixels.data());
    }
    ZAR::ImageFileGray image;
    int set_size;
};

}  // namespace osrtest
