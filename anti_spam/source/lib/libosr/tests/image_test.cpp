#include <stdint.h>

#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/VEXAllocator.h"
#include "ImageFileGray.h"
#include "RasterAnalyzer.h"
#include "ZarCodes.h"
#include "canvas.h"

namespace {

using ZAR::ImageFileGray;
using ZAR::RasterAnalyzer;

TEST(ImageFileGray, SizesAndMissingPixels) {
    struct Case {
        int16_t width, height;
        int code;
    } const cases[] = {{1500, 4000, 0}, {1501, 10, 7}, {0, 10, 6}, {10, -1, 6}};
    for (const Case& c : cases) {
        ImageFileGray image(vex_default_allocator());
        EXPECT_EQ(image.SetSize(c.width, c.height), c.code) << c.width << "x" << c.height;
        if (c.code != 0) {
            const std::vector<uint8_t> pixels(100, 0);
            EXPECT_EQ(image.SetPixels(pixels.data()), ZAR::kZarInvalidData);
            int32_t d = 0;
            EXPECT_EQ(image.GetDifference(0, 0, 1, 0, &d), ZAR::kZarInvalidData);
        }
    }
}

TEST(ImageFileGray, SmoothingWeights) {
    uint16_t* q = nullptr;
    ASSERT_EQ(ImageFileGray::SmoothingWeights(vex_default_allocator(), 1, &q), 0);
    EXPECT_EQ(q[0], 4064);
    EXPECT_EQ(q[1], 15);
    VEXFree(vex_default_allocator(), q);
}

TEST(ImageFileGray, PreprocessingDrivesTowardsBlackAndWhite) {
    for (uint8_t level : {0, 50, 92}) {
        osrtest::Canvas canvas(20, 20, level);
        canvas.Rect(3, 3, 5, 5, uint8_t(level / 2));
        osrtest::Image made(canvas);
        EXPECT_EQ(std::vector<uint8_t>(made.image.GetData(), made.image.GetData() + 400), std::vector<uint8_t>(400, 0));
    }
    for (uint8_t level : {164, 200, 255}) {
        osrtest::Canvas canvas(20, 20, level);
        canvas.Rect(3, 3, 5, 5, 255);
        osrtest::Image made(canvas);
        EXPECT_EQ(std::vector<uint8_t>(made.image.GetData(), made.image.GetData() + 400),
                  std::vector<uint8_t>(400, 255));
    }
    osrtest::Canvas dot(20, 20);
    dot.Rect(10, 10, 1, 1);
    osrtest::Image made(dot);
    std::vector<uint8_t> expected = dot.pixels;
    EXPECT_EQ(std::vector<uint8_t>(made.image.GetData(), made.image.GetData() + 400), expected);
}

// The preprocessing as written down, one pixel and one neighbour at a time, for comparison.
std::vector<uint8_t> ReferencePreprocessing(std::vector<uint8_t> p, int w, int h) {
    auto stretch = [](int a) { return a < -70 ? 0 : a > 18175 ? 255 : a / 71; };
    auto pass = [&](int range, bool sharpen) {
        const int q[2] = {4064, 15};
        std::vector<uint8_t> d = p;
        auto mix = [&](const std::vector<uint8_t>& from, int x, int y, bool vertical) {
            const int t = from[size_t(y) * w + x];
            unsigned sum = 0, total = 0;
            for (int k = -1; k <= 1; ++k) {
                const int xx = vertical ? x : x + k, yy = vertical ? y + k : y;
                if (xx < 0 || yy < 0 || xx >= w || yy >= h)
                    continue;
                const int u = from[size_t(yy) * w + xx];
                if (u - t >= -range && u - t <= range) {
                    sum += unsigned(u) * q[k < 0 ? -k : k];
                    total += q[k < 0 ? -k : k];
                }
            }
            const int v = int(sum / total);
            return uint8_t(stretch(sharpen ? (11 * t - 10 * v - 92) * 255 : (v - 92) * 255));
        };
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < h; ++y)
                d[size_t(y) * w + x] = mix(p, x, y, true);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                p[size_t(y) * w + x] = mix(d, x, y, false);
    };
    pass(50, false);
    pass(255, true);
    return p;
}

TEST(ImageFileGray, PreprocessingMatchesItsDefinition) {
    std::mt19937 random(3);
    for (auto [w, h] : {std::pair{1, 1}, {1, 7}, {2, 3}, {7, 1}, {33, 17}, {64, 64}}) {
        osrtest::Canvas canvas(w, h);
        for (uint8_t& p : canvas.pixels)
            p = uint8_t(random() % 3 == 0 ? random() : 80 + random() % 100);  // many values near the stretch
        osrtest::Image made(canvas);
        ASSERT_EQ(made.set_size, 0);
        EXPECT_EQ(std::vector<uint8_t>(made.image.GetData(), made.image.GetData() + w * h),
                  ReferencePreprocessing(canvas.pixels, w, h))
            << w << "x" << h;
    }
}

TEST(ImageFileGray, DifferenceBounds) {
    osrtest::Canvas canvas(8, 6);
    canvas.Rect(7, 5, 1, 1);
    osrtest::Image made(canvas);
    int32_t d = 0;
    EXPECT_EQ(made.image.GetDifference(0, 0, 8, 0, &d), ZAR::kZarInvalidArgument);
    EXPECT_EQ(made.image.GetDifference(0, -1, 0, 0, &d), ZAR::kZarInvalidArgument);
    EXPECT_EQ(made.image.GetDifference(0, 0, 0, 6, &d), ZAR::kZarInvalidArgument);
    ASSERT_EQ(made.image.GetDifference(0, 0, 7, 5, &d), 0);
    EXPECT_EQ(d, -255);
}

struct Analysis {
    explicit Analysis(const osrtest::Canvas& canvas) : image(canvas), analyzer(vex_default_allocator()) {
        code = analyzer.AnalyzeRaster(&image.image);
    }
    osrtest::Image image;
    RasterAnalyzer analyzer;
    int code;
};

TEST(RasterAnalyzer, SingleDarkPixel) {
    osrtest::Canvas canvas(30, 30);
    canvas.Rect(10, 10, 1, 1);
    Analysis a(canvas);
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(a.analyzer.all_contours.size(), 1);
    const ZAR::Contour& c = *a.analyzer.all_contours[0];
    EXPECT_EQ((std::vector<int>{c.x0, c.y0, c.x1, c.y1}), (std::vector<int>{10, 10, 10, 10}));
    ASSERT_EQ(c.size(), 1);
    EXPECT_EQ(c.points[0], (ZAR::Point{10, 10}));
    EXPECT_EQ(c.turn, 270);
    EXPECT_EQ(a.analyzer.char_contours.size() + a.analyzer.shape_contours.size() + a.analyzer.sized_contours.size(), 0);
}

TEST(RasterAnalyzer, RectangleIsOneOuterContourInEveryList) {
    osrtest::Canvas canvas(40, 50);
    canvas.Rect(10, 10, 10, 20);
    Analysis a(canvas);
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(a.analyzer.all_contours.size(), 1);
    const ZAR::Contour& c = *a.analyzer.all_contours[0];
    EXPECT_EQ(c.width(), 10);
    EXPECT_EQ(c.height(), 20);
    EXPECT_EQ(c.turn % 180, 90);
    EXPECT_EQ(c.size(), 2 * (10 + 20) - 4);
    EXPECT_EQ(a.analyzer.char_contours.size(), 0);  // the last character contour is dropped
    EXPECT_EQ(a.analyzer.shape_contours.size(), 1);
    EXPECT_EQ(a.analyzer.sized_contours.size(), 1);
    EXPECT_EQ(a.analyzer.shape_contours[0].get(), &c);
    EXPECT_EQ(a.analyzer.all_contours[0].use_count(), 3);
}

TEST(RasterAnalyzer, LargeRegionsAndTheCornerSeed) {
    osrtest::Canvas big(50, 50);
    big.Rect(2, 2, 46, 46);  // over 80 % of the raster
    Analysis a(big);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.analyzer.all_contours.size(), 0);

    osrtest::Canvas corner(50, 50);
    corner.Rect(0, 0, 10, 10);
    Analysis b(corner);
    EXPECT_EQ(b.code, 0);
    for (const ZAR::ContourHandle& c : b.analyzer.all_contours)
        EXPECT_FALSE(c->x0 == 0 && c->y0 == 0 && c->x1 == 9 && c->y1 == 9);
    EXPECT_EQ(b.analyzer.all_contours.size(), 0);
}

TEST(RasterAnalyzer, SinglePixelsAreKeptOnlyUpToALimit) {
    osrtest::Canvas board(400, 400);
    board.Fill([](int x, int y) { return (x + y) % 2 == 0; });
    board.Rect(100, 100, 20, 20);
    Analysis a(board);
    ASSERT_EQ(a.code, 0);
    EXPECT_EQ(a.analyzer.all_contours.size(), RasterAnalyzer::kMaxUnlistedContours + 1);
    EXPECT_EQ(a.analyzer.sized_contours.size(), 1);  // the square, found after the limit
}

TEST(RasterAnalyzer, RefusedSizesAndBlankRasters) {
    struct Case {
        int width, height, code;
    } const cases[] = {{30, 30, 0}, {4, 100, 6}, {100, 4, 6}};
    for (const Case& c : cases) {
        Analysis a(osrtest::Canvas(c.width, c.height));
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.analyzer.all_contours.size(), 0);
    }
    // A raster that is not a grey image, so that width 1501 reaches the analysis.
    struct Wide : ZAR::Raster {
        int GetSize(int16_t* w, int16_t* h) const override {
            *w = 1501;
            *h = 10;
            return 0;
        }
        int GetDifference(int16_t, int16_t, int16_t, int16_t, int32_t* d) const override {
            *d = 0;
            return 0;
        }
        int GetPixel(int16_t, int16_t, uint8_t* v) const override {
            *v = 255;
            return 0;
        }
        const uint8_t* GetData() const override { return nullptr; }
    } wide;
    RasterAnalyzer analyzer(vex_default_allocator());
    EXPECT_EQ(analyzer.AnalyzeRaster(&wide), 7);
}

}  // namespace
