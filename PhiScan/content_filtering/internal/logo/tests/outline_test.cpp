/*
 * Tests the chain that turns an image into groups of outlines. The finder scans pixels and hands
 * outlines with their boxes to a handler; the optimizer takes the same OnOutline call, thins the
 * points and passes them on; the grouper takes it too and joins boxes into scored groups. A
 * Recorder ends the chain in the finder and optimizer tests and keeps what reaches it. The test
 * images come largely from small functions of x and y, so the expected coordinates can be worked
 * out by hand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "internal/logo/image_provider.h"
#include "internal/logo/outline_grouper.h"
#include "internal/logo/outline_optimizer.h"
#include "logo_fixtures.h"

namespace {

using logo::types::Outline;
using logo::types::Rect;

// Pixel values are packed 0xRRGGBB colours.
class PackedImage : public ap::logo::ImageI {
public:
    // The pixel function runs here, once per pixel as (x, y), and the results are stored row by
    // row; later reads do not call it again.
    PackedImage(uint32_t width, uint32_t height, const std::function<int(uint32_t, uint32_t)>& pixel)
        : width_(width), rows_(height, std::vector<int>(width)) {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) rows_[y][x] = pixel(x, y);
    }
    uint32_t Width() override { return width_; }
    uint32_t Height() override { return static_cast<uint32_t>(rows_.size()); }
    // Null past the last row; the pointers stay valid as long as the image, since the rows do not
    // change after construction.
    const int* Row(uint32_t y) override { return y < rows_.size() ? rows_[y].data() : nullptr; }
    void Color(int v, int32_t& r, int32_t& g, int32_t& b) override {
        r = (v >> 16) & 0xFF;
        g = (v >> 8) & 0xFF;
        b = v & 0xFF;
    }

private:
    uint32_t width_;
    std::vector<std::vector<int>> rows_;
};

// Copies the points out of the shared outline, so a later change to them does not reach the
// record. The two vectors run in parallel: boxes[i] belongs to outlines[i].
struct Recorder : logo::OutlineFinder::HandlerI {
    bool OnOutline(const logo::types::OutlinePtr& outline, const Rect& box) override {
        outlines.push_back(*outline);
        boxes.push_back(box);
        return true;
    }
    std::vector<Outline> outlines;
    std::vector<Rect> boxes;
};

Recorder ScanAll(ap::logo::ImageI& image) {
    Recorder recorder;
    logo::OutlineFinder().Scan(&image, recorder);
    return recorder;
}

constexpr int kWhite = 0xFFFFFF;
constexpr int kDark = 0x102030;

int Grey(int level) { return level << 16 | level << 8 | level; }

TEST(OutlineFinder, ARectangleGivesItsRingOfCorners) {
    const auto image = ap::logo::CreateImageProvider(logotest::Data(logotest::Rectangle("png")));
    ASSERT_TRUE(image);
    const auto found = ScanAll(*image);
    ASSERT_EQ(found.outlines.size(), 1u);
    EXPECT_EQ(found.boxes[0], (Rect{29, 19, 51, 41}));
    // The ring runs right, down, left and up from (29, 19) and does not close on its start: it
    // ends one row lower, at (29, 20) and (30, 20).
    EXPECT_EQ(found.outlines[0], (Outline{{29, 19}, {51, 19}, {51, 41}, {29, 41}, {29, 20}, {30, 20}}));
}

TEST(OutlineFinder, ImagesWithoutOutlines) {
    const auto rectangle = [](uint32_t x, uint32_t y) { return x >= 2 && x <= 5 && y >= 30 && y <= 40 ? kDark : kWhite; };
    PackedImage plain(50, 50, [](uint32_t, uint32_t) { return kWhite; });
    PackedImage narrow(8, 100, rectangle);
    // A start whose L is only unlike the start through its corner: neither pass can step.
    PackedImage stuck(20, 20, [](uint32_t x, uint32_t y) {
        // The start differs by 20 levels from both arms of the L and by 40 from the corner pixel
        // (1, 1).
        if (x == 0 && y == 0) return Grey(140);
        if ((x == 0 && y == 1) || (x == 1 && y == 0)) return Grey(120);
        return Grey(100);
    });
    // Ringed boxes at least half as wide, or half as tall, as the image.
    PackedImage wide(100, 80, [](uint32_t x, uint32_t y) { return x >= 10 && x <= 58 && y >= 20 && y <= 30 ? kDark : kWhite; });
    // Ringed one pixel outside, the dark rows 10 to 48 span 9 to 49, which is 40 of 80; in the
    // wide image columns 10 to 58 span 9 to 59, 50 of 100.
    PackedImage tall(100, 80, [](uint32_t x, uint32_t y) { return x >= 10 && x <= 20 && y >= 10 && y <= 48 ? kDark : kWhite; });
    // The images are held by reference because ImageI is an interface and cannot be copied into
    // the table.
    const struct {
        const char* name;
        ap::logo::ImageI& image;
    } cases[] = {{"one colour", plain}, {"8 wide", narrow}, {"stuck start", stuck}, {"half wide", wide}, {"half tall", tall}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(ScanAll(c.image).outlines.empty());
    }
    // Just below half is kept.
    PackedImage kept(100, 80, [](uint32_t x, uint32_t y) { return x >= 10 && x <= 56 && y >= 20 && y <= 30 ? kDark : kWhite; });
    // Columns 10 to 56 are ringed at 9 and 57: a span of 48, under the 50 that would drop it.
    EXPECT_EQ(ScanAll(kept).outlines.size(), 1u);
}

TEST(OutlineFinder, NullImage) {
    Recorder recorder;
    // Written out instead of EXPECT_THROW so that the message can be compared too; FAIL covers a
    // scan that returns without throwing.
    try {
        logo::OutlineFinder().Scan(nullptr, recorder);
        FAIL();
    } catch (const ap::logo::Error& e) {
        EXPECT_STREQ(e.what(), "FastPixelMatrix: input pointer is null");
    }
}

TEST(ScaledImage, SamplesNearestSourcePixels) {
    // The value encodes its own position, and x stays below 10000, so a sampled value tells
    // exactly which source pixel it came from.
    PackedImage source(2400, 800, [](uint32_t x, uint32_t y) { return static_cast<int>(y * 10000 + x); });
    logo::ScaledImage scaled(source, 1200, 400);
    for (uint32_t y : {0u, 1u, 199u, 399u}) {
        const int* row = scaled.Row(y);
        ASSERT_TRUE(row);
        // Asking for the same row twice must give the same buffer, not a second copy elsewhere.
        EXPECT_EQ(row, scaled.Row(y));
        // Both sides shrink by two, so row 1, column 777 must hold source pixel (1554, 2), which
        // is 21554.
        for (uint32_t i : {0u, 1u, 777u, 1199u}) EXPECT_EQ(row[i], static_cast<int>(2 * y * 10000 + 2 * i));
    }
    EXPECT_EQ(scaled.Row(400), nullptr);
}

struct Optimized {
    bool handed_on;
    Outline outline;
};
// The optimizer edits the shared points in place, so the outline is read back through our own
// pointer. That shows its final state even when nothing was handed on to the recorder.
Optimized Optimize(Outline points, Rect box) {
    Recorder recorder;
    ap::DefaultOutlineOptimizer optimizer(recorder);
    auto outline = std::make_shared<Outline>(std::move(points));
    EXPECT_TRUE(optimizer.OnOutline(outline, box));
    return {!recorder.outlines.empty(), *outline};
}

TEST(OutlineOptimizer, ReducesTheRingAroundASquareToItsCorners) {
    // The input is the open ring the finder produces, with its two extra points at the end. The
    // result drops those and is closed: (21, 9) stands both first and last.
    const auto result = Optimize({{9, 9}, {21, 9}, {21, 21}, {9, 21}, {9, 10}, {10, 10}}, {9, 9, 21, 21});
    EXPECT_TRUE(result.handed_on);
    EXPECT_EQ(result.outline, (Outline{{21, 9}, {21, 21}, {9, 21}, {9, 9}, {21, 9}}));
}

TEST(OutlineOptimizer, ShortOutlinesAndSmallBoxes) {
    const Outline two{{1, 1}, {30, 30}};
    const Outline three{{0, 0}, {10, 0}, {10, 10}};
    const Outline four{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // The two-point case has a large box, so the point count decides; the last two cases share the
    // same points, so the box decides. Their boxes are smaller than the points' extent, which
    // shows that the box passed in is used, not one computed from the points.
    const struct {
        const char* name;
        Outline in;
        Rect box;
        bool handed_on;
        Outline out;
    } cases[] = {
        {"two points", two, {0, 0, 30, 30}, false, two},
        {"three points stay open", three, {0, 0, 10, 10}, true, three},
        {"four points stay open", four, {0, 0, 10, 10}, true, four},
        {"box 3 x 2", four, {0, 0, 3, 2}, false, four},
        {"box 3 x 3", four, {0, 0, 3, 3}, true, four},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Optimize(c.in, c.box);
        EXPECT_EQ(result.handed_on, c.handed_on);
        EXPECT_EQ(result.outline, c.out);
    }
}

TEST(OutlineOptimizer, NotchesGoOnlyWhereTheRunsMeetNearby) {
    // Two long runs with a two-pixel detour between them; their lines cross at (10, 0).
    Outline crossing{{0, 0}, {9, 0}, {9, 1}, {10, 1}, {10, 10}};
    // The runs lie on y = 0 and x = 10; the three points (9, 0), (9, 1) and (10, 1) give way to
    // the crossing.
    ap::RemoveOutlineNotches(crossing, 4.0f);
    EXPECT_EQ(crossing, (Outline{{0, 0}, {10, 0}, {10, 10}}));
    // Parallel runs never meet: the jog stays.
    Outline parallel{{0, 0}, {10, 0}, {10, 2}, {20, 2}};
    ap::RemoveOutlineNotches(parallel, 4.0f);
    EXPECT_EQ(parallel, (Outline{{0, 0}, {10, 0}, {10, 2}, {20, 2}}));
}

TEST(OutlineOptimizer, AreaSimplificationDropsFlatCorners) {
    // Corner areas 2.5, 7.5 and 100: none below 1.5.
    Outline bent{{0, 0}, {5, 0}, {10, 1}, {20, 0}, {20, 20}};
    ap::SimplifyByArea(bent, 1.5f);
    EXPECT_EQ(bent.size(), 5u);
    // (5, 0) is flat; without it (10, 0) spans 5 with its new neighbours and stays.
    Outline flat{{0, 0}, {5, 0}, {10, 0}, {11, 1}, {20, 20}};
    // A corner's area is half the cross product of its two sides. (11, 1) between (10, 0) and (20,
    // 20) has half of 1 * 20 - 1 * 10, so 5, and stays as well.
    ap::SimplifyByArea(flat, 1.5f);
    EXPECT_EQ(flat, (Outline{{0, 0}, {10, 0}, {11, 1}, {20, 20}}));
}

Rect Box(uint32_t minx, uint32_t miny, uint32_t maxx, uint32_t maxy) { return {minx, miny, maxx, maxy}; }

// The outlines are empty because these tests depend on the boxes alone. Returns score and member
// count per group, in the grouper's order.
std::vector<std::pair<uint32_t, size_t>> Group(const std::vector<Rect>& boxes) {
    logo::OutlineGrouper grouper;
    for (const auto& box : boxes) EXPECT_TRUE(grouper.OnOutline(std::make_shared<Outline>(), box));
    std::vector<std::pair<uint32_t, size_t>> groups;
    for (const auto& g : grouper.groups()) groups.emplace_back(g.score, g.members.size());
    return groups;
}

TEST(OutlineGrouper, FirstOutlineScoresByTextHeight) {
    // The heights sit on both sides of the limits: 6 to 29 counts as text height and scores 1.
    for (const auto& [height, score] : std::vector<std::pair<uint32_t, uint32_t>>{{5, 0}, {6, 1}, {29, 1}, {30, 0}}) {
        SCOPED_TRACE(height);
        EXPECT_EQ(Group({Box(0, 0, 40, height)}), (std::vector<std::pair<uint32_t, size_t>>{{score, 1}}));
    }
}

TEST(OutlineGrouper, JoinsNearOrTextLikeNeighbours) {
    // The cases come in pairs around a limit. A gap of 4 by 4 separates small boxes but not when
    // one has text height, and for two letters 20 high the limit lies between 10 and 11.
    const struct {
        const char* name;
        Rect e, n;
        size_t groups;
    } cases[] = {
        {"3 by 3 apart", Box(0, 0, 3, 3), Box(6, 6, 9, 9), 1},
        {"4 by 4 apart", Box(0, 0, 3, 3), Box(7, 7, 10, 10), 2},
        {"4 by 4 apart, text height", Box(0, 0, 3, 10), Box(7, 14, 10, 17), 1},
        {"letters 10 apart", Box(0, 0, 10, 20), Box(20, 0, 30, 20), 1},
        {"letters 11 apart", Box(0, 0, 10, 20), Box(21, 0, 31, 20), 2},
        {"overlapping", Box(0, 0, 100, 100), Box(50, 50, 150, 150), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Group({c.e, c.n}).size(), c.groups);
    }
}

TEST(OutlineGrouper, AnOutlineMatchingTwoGroupsMergesThem) {
    // T = (0,0)-(25,20) after the join, M = (30,6)-(40,14): centres 12 and 35 across, both 10 down
    // (s1 = 1), heights 20 and 8 (s2 = 0), both text heights (s3 = 1): 2 * 1 + 1 + 0 + 1.
    logo::OutlineGrouper grouper;
    // The order matters: the first two boxes are 20 apart and form two groups, then the third
    // lands 5 away from both and ties them together.
    for (const auto& box : {Box(0, 0, 10, 20), Box(30, 6, 40, 14), Box(15, 0, 25, 20)})
        grouper.OnOutline(std::make_shared<Outline>(), box);
    ASSERT_EQ(grouper.groups().size(), 1u);
    const auto& group = grouper.groups().front();
    EXPECT_EQ(group.score, 4u);
    EXPECT_EQ(group.box, Box(0, 0, 40, 20));
    ASSERT_EQ(group.members.size(), 3u);
    // Members are not in order of arrival: the third box joined the first group before the second
    // group's member was appended.
    EXPECT_EQ(group.members[0].box, Box(0, 0, 10, 20));
    EXPECT_EQ(group.members[1].box, Box(15, 0, 25, 20));
    EXPECT_EQ(group.members[2].box, Box(30, 6, 40, 14));
}

}  // namespace
