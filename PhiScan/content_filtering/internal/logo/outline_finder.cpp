/*
 * Finds the outlines of evenly coloured regions in a row-wise image and passes them, with their
 * bounding boxes, to a handler. A scan resets the per-image state and goes through the interior
 * row by row; a start pixel fixes the outer and object colours, and the trace tests its steps
 * against those two. Scan, pixel test and trace share the visited map, so marks left by one
 * outline keep later ones from starting or stepping there.
 */
#include "internal/logo/outline_finder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace logo {

ScaledImage::ScaledImage(ap::logo::ImageI& source, uint32_t width, uint32_t height)
    : source_(source), width_(width), height_(height), rows_(height) {}

const int* ScaledImage::Row(uint32_t y) {
    if (y >= height_) return nullptr;
    if (rows_[y]) return rows_[y].get();
    const uint32_t source_width = source_.Width();
    // Rows and columns round down: from a source 100 wide to a width of 40, column 3 reads 300 /
    // 40 = 7. The finished row is stored because its pointer must stay valid for the provider's
    // life.
    const int* source_row = source_.Row(y * source_.Height() / height_);
    auto row = std::make_unique<int[]>(width_);
    uint32_t column = 0;
    for (uint32_t i = 0; i < width_; ++i, column += source_width) row[i] = source_row ? source_row[column / width_] : 0;
    rows_[y] = std::move(row);
    return rows_[y].get();
}

}  // namespace logo

namespace ap::logo {

FastPixelMatrix::FastPixelMatrix(ImageI* image) : image_(image) {
    if (!image_) throw Error("FastPixelMatrix: input pointer is null");
    const uint32_t height = image_->Height();
    rows_.reserve(height);
    // Asking for the rows here makes a ScaledImage build its whole picture at once.
    for (uint32_t y = 0; y < height; ++y) rows_.push_back(image_->Row(y));
}

}  // namespace ap::logo

namespace logo {

PixelSimilarity::Rgb PixelSimilarity::ColorOf(int value) {
    for (int i = 0; i < 2; ++i)
        if (cached_[i] && cached_value_[i] == value) return cached_rgb_[i];
    Rgb c{};
    image_.Color(value, c.r, c.g, c.b);
    // Misses overwrite the two slots in turn; a hit does not change which slot goes next.
    cached_[next_] = true;
    cached_value_[next_] = value;
    cached_rgb_[next_] = c;
    next_ ^= 1;
    return c;
}

bool PixelSimilarity::operator()(int a, int b) {
    if (a == b) return true;
    const Rgb ca = ColorOf(a);
    const Rgb cb = ColorOf(b);
    // The sum limit is tighter than three channel limits together: greys 100 and 124 differ by 72
    // in sum and fail, 100 and 123 differ by 69 and pass.
    if (std::abs((ca.r + ca.g + ca.b) - (cb.r + cb.g + cb.b)) > 70) return false;
    return std::abs(ca.r - cb.r) <= 30 && std::abs(ca.g - cb.g) <= 30 && std::abs(ca.b - cb.b) <= 30;
}

namespace {

// Unit vectors of b - a and d - c agree within 0.001 in both coordinates.
bool SameDirection(const types::OutlinePoint& a, const types::OutlinePoint& b, const types::OutlinePoint& c,
                   const types::OutlinePoint& d) {
    // Coordinates are unsigned, so they become floats before subtracting. A zero-length step
    // divides 0 by 0, and the NaN makes the result false.
    const float ux = static_cast<float>(b.x) - static_cast<float>(a.x);
    const float uy = static_cast<float>(b.y) - static_cast<float>(a.y);
    const float vx = static_cast<float>(d.x) - static_cast<float>(c.x);
    const float vy = static_cast<float>(d.y) - static_cast<float>(c.y);
    const float ul = std::sqrt(ux * ux + uy * uy);
    const float vl = std::sqrt(vx * vx + vy * vy);
    return std::fabs(static_cast<double>(ux / ul) - static_cast<double>(vx / vl)) < 0.001 &&
           std::fabs(static_cast<double>(uy / ul) - static_cast<double>(vy / vl)) < 0.001;
}

bool ShortStep(const types::OutlinePoint& from, const types::OutlinePoint& to) {
    const int64_t dx = static_cast<int64_t>(to.x) - static_cast<int64_t>(from.x);
    const int64_t dy = static_cast<int64_t>(to.y) - static_cast<int64_t>(from.y);
    return dx >= -3 && dx <= 3 && dy >= -3 && dy <= 3;
}

}  // namespace

void AppendThinned(types::Outline& list, types::OutlinePoint point) {
    list.push_back(point);
    // Repeats because a removal brings older points next to the new one. The first point is never
    // removed, which TraceOutline relies on when it joins its passes.
    while (list.size() > 2) {
        const size_t n = list.size();
        const auto& p1 = list[n - 3];
        const auto& p2 = list[n - 2];
        const auto& p3 = list[n - 1];
        if (SameDirection(p2, p3, p1, p2)) {
            list.erase(list.end() - 2);
            continue;
        }
        if (n == 3) break;
        const auto& p0 = list[n - 4];
        // Points (0,0), (5,0), (5,1), (6,1) become (0,0), (6,1): the one-pixel jog lies between
        // two runs in the same direction.
        if (SameDirection(p2, p3, p0, p1) && ShortStep(p1, p2)) {
            list.erase(list.end() - 3, list.end() - 1);
            continue;
        }
        break;
    }
}

void OutlineFinder::Scan(ap::logo::ImageI* image, HandlerI& handler) {
    matrix_ = std::make_unique<ap::logo::FastPixelMatrix>(image);
    similar_ = std::make_unique<PixelSimilarity>(*image);
    width_ = image->Width();
    height_ = image->Height();
    visited_.assign(static_cast<size_t>(width_) * height_, 0);
    if (width_ <= 8 || height_ <= 8) return;
    // Border pixels are left out as starts because IsOutlineStart reads all eight neighbours
    // without a range check.
    for (uint32_t y = 1; y + 1 < height_; ++y) {
        for (uint32_t x = 1; x + 1 < width_; ++x) {
            int outer = 0;
            if (Visited(x, y) || !IsOutlineStart(x, y, outer)) continue;
            // Both colours must be set before the trace, since IsOutlinePixel compares against
            // them.
            outer_ = outer;
            object_ = Pixel(x, y);
            if (!TraceOutline(x, y, handler)) return;
        }
    }
}

// Looks for a corner neighbour that is alike to the two side neighbours next to it but not to the
// pixel itself. The first such corner supplies the outer colour.
bool OutlineFinder::IsOutlineStart(uint32_t x, uint32_t y, int& outer) {
    const int* above = matrix_->RowAt(y - 1);
    const int* row = matrix_->RowAt(y);
    const int* below = matrix_->RowAt(y + 1);
    const int c = row[x];
    // A corner equal to the pixel is similar to it and cannot qualify; plain areas end here.
    if (above[x - 1] == c && above[x + 1] == c && below[x - 1] == c && below[x + 1] == c) return false;
    struct Corner {
        int k, s, v;
    };
    const Corner corners[4] = {{above[x - 1], row[x - 1], above[x]},
                               {above[x + 1], row[x + 1], above[x]},
                               {below[x - 1], row[x - 1], below[x]},
                               {below[x + 1], row[x + 1], below[x]}};
    for (const auto& corner : corners) {
        if (Similar(corner.k, corner.s) && Similar(corner.k, corner.v) && !Similar(corner.k, c)) {
            outer = corner.k;
            return true;
        }
    }
    return false;
}

// Accepts an unvisited pixel unlike the object colour if it has a neighbour unlike the outer
// colour. The test also changes state: it marks those neighbours visited, which keeps later steps
// and starts off them. Border pixels are accepted before that, as some of their neighbours do not
// exist.
bool OutlineFinder::IsOutlinePixel(uint32_t x, uint32_t y) {
    if (x >= width_ || y >= height_ || Visited(x, y)) return false;
    if (Similar(Pixel(x, y), object_)) return false;
    if (x == 0 || y == 0 || x == width_ - 1 || y == height_ - 1) return true;
    const int32_t offsets[8][2] = {{-1, 1}, {0, 1}, {1, 1}, {-1, 0}, {1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    bool marked = false;
    for (const auto& o : offsets) {
        const uint32_t nx = x + o[0];
        const uint32_t ny = y + o[1];
        if (!Similar(Pixel(nx, ny), outer_)) {
            Visited(nx, ny) = 1;
            marked = true;
        }
    }
    return marked;
}

// Walks twice from the same start, trying right, left, down, then up. The first pass runs until no
// step qualifies; its visited marks make the second leave by another way, if there is one.
bool OutlineFinder::TraceOutline(uint32_t x0, uint32_t y0, HandlerI& handler) {
    types::Rect box{x0, y0, x0, y0};
    types::Outline passes[2];
    for (auto& list : passes) {
        uint32_t x = x0;
        uint32_t y = y0;
        for (;;) {
            Visited(x, y) = 1;
            types::Include(box, x, y);
            AppendThinned(list, {x, y});
            if (IsOutlinePixel(x + 1, y))
                ++x;
            else if (x > 0 && IsOutlinePixel(x - 1, y))
                --x;
            else if (IsOutlinePixel(x, y + 1))
                ++y;
            else if (y > 0 && IsOutlinePixel(x, y - 1))
                --y;
            else
                break;
        }
    }
    auto outline = std::make_shared<types::Outline>();
    outline->reserve(passes[0].size() + passes[1].size());
    // Passes S, a, b and S, c join to b, a, S, c; rend() - 1 leaves the start out of the reversed
    // half so that it is not doubled.
    outline->insert(outline->end(), passes[0].rbegin(), passes[0].rend() - 1);
    outline->insert(outline->end(), passes[1].begin(), passes[1].end());
    if (outline->size() <= 1) return true;
    const uint32_t bw = box.maxx - box.minx;
    const uint32_t bh = box.maxy - box.miny;
    // Drops boxes that span half the image or more in either direction: at width 100 a box width
    // of 49 passes and 50 does not. Returning true lets the scan go on.
    if (bw >= width_ - bw || bh >= height_ - bh) return true;
    return handler.OnOutline(outline, box);
}

}  // namespace logo
