#include <math.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/VEXAllocator.h"
#include "RasterAnalyzer.h"
#include "SegmentText.h"
#include "canvas.h"
#include "contour_analyzer/ContourAnalyzer.h"

namespace {

const VEXAllocator* A() { return vex_default_allocator(); }

std::string Describe(const ZAR::Contour& contour) {
    ZAR::Segments parts(A());
    EXPECT_EQ(ZAR::AnalyzeContour(A(), contour, &parts), 0);
    ZAR::Text text(A());
    EXPECT_EQ(ZAR::SegmentsToText(A(), parts, &text), 0);
    return text.data();
}

// The first outer contour that the analysis of the canvas finds.
struct Shape {
    explicit Shape(const osrtest::Canvas& canvas) : image(canvas), analyzer(A()) {
        EXPECT_EQ(analyzer.AnalyzeRaster(&image.image), 0);
        for (const ZAR::ContourHandle& c : analyzer.all_contours)
            if (c->turn % 180 == 90 && !contour)
                contour = c;
    }
    osrtest::Image image;
    ZAR::RasterAnalyzer analyzer;
    ZAR::ContourHandle contour;
};

TEST(AnalyzeContour, ShapesDrawnOnARaster) {
    struct Case {
        const char* name;
        std::function<bool(int, int)> inside;
        const char* parts;
    } const cases[] = {
        {"rectangle", [](int x, int y) { return x >= 10 && x < 40 && y >= 10 && y < 30; }, "A90SA90SA90SA90S"},
        {"L",
         [](int x, int y) {
             return (x >= 10 && x < 20 && y >= 10 && y < 50) || (x >= 10 && x < 45 && y >= 40 && y < 50);
         },
         "A-90SA90SA90SA90SA90SA90S"},
        {"disc", [](int x, int y) { return (x - 35) * (x - 35) + (y - 35) * (y - 35) <= 225; }, "C"},
        {"triangle", [](int x, int y) { return y >= 10 && y <= 59 && x >= 10 && x <= 69 && x - 10 <= 1.2 * (y - 10); },
         "A90SA135SA135S"},
    };
    for (const Case& c : cases) {
        osrtest::Canvas canvas(80, 80);
        canvas.Fill(c.inside);
        Shape shape(canvas);
        ASSERT_TRUE(shape.contour) << c.name;
        EXPECT_EQ(Describe(*shape.contour), c.parts) << c.name;
    }
}

TEST(AnalyzeContour, StartOfTheTraceDoesNotMatter) {
    osrtest::Canvas canvas(60, 60);
    canvas.Rect(10, 10, 30, 20);
    Shape shape(canvas);
    ASSERT_TRUE(shape.contour);
    const ZAR::Contour& original = *shape.contour;
    ASSERT_EQ(original.size(), 96);
    for (int64_t start = 1; start < original.size(); ++start) {
        ZAR::Contour rotated(A());
        for (int64_t i = 0; i < original.size(); ++i)
            rotated.Add(original.points[(start + i) % original.size()]);
        EXPECT_EQ(Describe(rotated), "A90SA90SA90SA90S") << start;
    }
}

TEST(AnalyzeContour, CornerAnglesAndTheStraightnessTest) {
    struct Turn {
        double degrees;
        int32_t angle;
    } const turns[] = {{52, 45}, {53, 60}, {-52, -45}, {7.5, 15}, {-7.4, 0}, {135, 135}};
    for (const Turn& t : turns)
        EXPECT_EQ(ZAR::QuantiseAngle(t.degrees), t.angle) << t.degrees;

    const ZAR::PointD o{0, 0}, east{1, 0}, north_east{1, -1};
    EXPECT_NEAR(ZAR::SignedAngle(o, east, o, north_east), -M_PI / 4, 1e-12);
    EXPECT_NEAR(ZAR::SignedAngle(o, north_east, o, east), M_PI / 4, 1e-12);

    int64_t offsets[7];
    ASSERT_EQ(ZAR::StraightnessSamples(25, offsets), 7);
    EXPECT_EQ(std::vector<int64_t>(offsets, offsets + 7), (std::vector<int64_t>{12, 6, 18, 3, 21, 9, 15}));
    EXPECT_DOUBLE_EQ(ZAR::StraightnessTolerance(25), 2.7225);
    EXPECT_EQ(ZAR::StraightnessSamples(9, offsets), 1);

    // A bent polyline: two points are straight without a test, fewer are not.
    std::vector<ZAR::PointD> points;
    for (int i = 0; i < 30; ++i)
        points.push_back({double(i), i < 15 ? 0.0 : double(i - 15) * 2});
    EXPECT_TRUE(ZAR::IsStraight(points.data(), 30, 20, 22));
    EXPECT_FALSE(ZAR::IsStraight(points.data(), 30, 5, 6));
    EXPECT_FALSE(ZAR::IsStraight(points.data(), 30, 5, 5));
    EXPECT_TRUE(ZAR::IsStraight(points.data(), 30, 0, 14));
    EXPECT_FALSE(ZAR::IsStraight(points.data(), 30, 0, 25));
    // Coinciding ends give distances that are not numbers, and no sample fails.
    std::vector<ZAR::PointD> loop(12, ZAR::PointD{3, 3});
    loop[5] = {9, 9};
    EXPECT_TRUE(ZAR::IsStraight(loop.data(), 12, 0, 11));
}

}  // namespace
