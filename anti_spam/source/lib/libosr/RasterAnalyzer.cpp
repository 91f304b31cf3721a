/*
 * Scans a grey raster row by row for pixels that differ sharply from their left and upper
 * neighbours, walks the border of the region starting there, and files the resulting contours by
 * box size. AnalyzeRaster stores the raster and turns exceptions into codes, while Analyze sets
 * the size, the direct pixel pointer and the visited bits that the seed test and the trace depend
 * on. Tracing marks the border pixels it passes, so the scan does not start from them again. The
 * raster is only borrowed and must outlive the call.
 */
#include "RasterAnalyzer.h"

#include <exception>

#include "DIdavo/vex_log.h"
#include "ZarCodes.h"

namespace ZAR {

namespace {

// A vertex (x, y) is the top left corner of pixel (x, y), so a step runs along the crack between
// two pixels.
struct Direction {
    int dx, dy;  // the step of the vertex
    int ax, ay;  // the pixel on the region's side of the crack
    int bx, by;  // the pixel on the other side
};
// Right, up, left, down, with y growing downwards; the region lies on the right hand of each step.
// Going right from (3, 4) has pixel (3, 4) inside and (3, 3) outside.
constexpr Direction kDirections[4] = {
    {1, 0, 0, 0, 0, -1},
    {0, -1, 0, -1, -1, -1},
    {-1, 0, -1, -1, -1, 0},
    {0, 1, -1, 0, 0, 0},
};
// By (new - previous) mod 4.
constexpr int kTurn[4] = {0, -90, 0, 90};

}  // namespace

RasterAnalyzer::RasterAnalyzer(const VEXAllocator* allocator)
    : char_contours(allocator),
      shape_contours(allocator),
      sized_contours(allocator),
      all_contours(allocator),
      visited_(allocator),
      allocator_(allocator) {}

void RasterAnalyzer::ReleaseLists() {
    all_contours.Clear();
    char_contours.Clear();
    shape_contours.Clear();
    sized_contours.Clear();
}

// Grey images are read directly: the analysis asks for two pixels per tried direction, and the
// virtual call with its checks costs more than the comparison. The coordinates are in range here.
int RasterAnalyzer::Difference(int x0, int y0, int x1, int y1, int32_t* d) const {
    if (direct_ != nullptr) {
        *d = int32_t{direct_[x1 + width_ * y1]} - int32_t{direct_[x0 + width_ * y0]};
        return kZarOk;
    }
    return raster_->GetDifference(static_cast<int16_t>(x0), static_cast<int16_t>(y0), static_cast<int16_t>(x1),
                                  static_cast<int16_t>(y1), d);
}

int RasterAnalyzer::ClassifySeed(int x, int y, int* polarity) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return kZarInvalidArgument;
    }
    // The corner pixel has no neighbour to compare with, so dark and bright would both stay true;
    // Analyze skips it before calling.
    if (x == 0 && y == 0) {
        return kZarInternal;
    }
    bool dark = true;
    bool bright = true;
    int32_t d;
    if (x > 0) {
        if (const int code = Difference(x, y, x - 1, y, &d); code != kZarOk) {
            return code;
        }
        // The neighbour must be more than the threshold brighter: a seed of 100 beside 150 is not
        // dark, beside 151 it is. In the first row or column the one neighbour decides.
        dark = dark && d > kEdgeThreshold;
        bright = bright && d < -kEdgeThreshold;
    }
    if (y > 0) {
        if (const int code = Difference(x, y, x, y - 1, &d); code != kZarOk) {
            return code;
        }
        dark = dark && d > kEdgeThreshold;
        bright = bright && d < -kEdgeThreshold;
    }
    *polarity = dark ? 1 : bright ? 2 : 0;
    return kZarOk;
}

int RasterAnalyzer::TraceContour(int x, int y, int polarity, Contour* contour) {
    const int64_t limit = int64_t{width_} * height_;
    // Inside: no more than the threshold brighter than the seed (dark regions) or darker (bright ones).
    auto inside = [&](int px, int py, bool* result) {
        int32_t d;
        // Compared with the seed rather than with the pixel next door, so a slow gradient cannot
        // carry the trace ever further from the seed's grey.
        const int code = Difference(x, y, px, py, &d);
        *result = polarity == 1 ? d <= kEdgeThreshold : d >= -kEdgeThreshold;
        return code;
    };
    int vx = x;
    int vy = y;
    int previous = 0;
    int64_t steps = 0;
    bool first = true;
    int result = kZarOk;
    while (true) {
        int taken = -1;
        // ClassifySeed has shown the pixel above the seed to be outside, or there is none, so the
        // step along the seed's top edge needs no test.
        if (first) {
            taken = 0;
        } else {
            // Left turn, right turn, then straight on. Trying left first joins pixels that touch
            // only at a corner: there a left and a right turn both fit, and the left one crosses
            // to the diagonal pixel.
            for (int turn : {1, 3, 0}) {
                const int dir = (previous + turn) & 3;
                const Direction& t = kDirections[dir];
                const int ax = vx + t.ax, ay = vy + t.ay, bx = vx + t.bx, by = vy + t.by;
                if (ax < 0 || ay < 0 || ax >= width_ || ay >= height_) {
                    continue;
                }
                bool a_inside;
                if (const int code = inside(ax, ay, &a_inside); code != kZarOk) {
                    return code;
                }
                if (!a_inside) {
                    continue;
                }
                bool b_outside = bx < 0 || by < 0 || bx >= width_ || by >= height_;
                if (!b_outside) {
                    bool b_inside;
                    if (const int code = inside(bx, by, &b_inside); code != kZarOk) {
                        return code;
                    }
                    b_outside = !b_inside;
                }
                if (b_outside) {
                    taken = dir;
                    break;
                }
            }
            if (taken < 0) {
                break;
            }
        }
        const Direction& t = kDirections[taken];
        const Point a = {static_cast<int16_t>(vx + t.ax), static_cast<int16_t>(vy + t.ay)};
        // Successive cracks often border the same pixel, which is recorded once: a lone pixel has
        // four cracks but one point.
        if (contour->points.size() == 0 || !(contour->points[contour->points.size() - 1] == a)) {
            try {
                contour->Add(a);
            } catch (const VEXErrorException&) {
                return kZarNoMemory;
            }
        }
        // One bit per pixel, highest bit first: index 10 is mask 0x20 in byte 1.
        const int64_t bit = a.x + int64_t{width_} * a.y;
        visited_.data()[bit >> 3] |= static_cast<uint8_t>(0x80 >> (bit & 7));
        vx += t.dx;
        vy += t.dy;
        // The loop ends before the last turn back to the starting direction, so a lone pixel adds
        // 270, not 360.
        contour->turn += kTurn[(taken - previous) & 3];
        first = false;
        if (vx == x && vy == y) {
            break;
        }
        // Bounds the walk: a trace still open after as many steps as the raster has pixels ends
        // with an error, which Analyze passes on.
        if (++steps >= limit) {
            result = kZarInternal;
            break;
        }
        previous = taken;
    }
    // A closed trace records its first pixel again at the end; the sums follow the points.
    const int64_t n = contour->points.size();
    if (n >= 2 && contour->points[n - 1] == contour->points[0]) {
        contour->sum_x -= contour->points[0].x;
        contour->sum_y -= contour->points[0].y;
        contour->points.Remove(n - 1);
    }
    return result;
}

int RasterAnalyzer::Analyze() {
    ReleaseLists();
    direct_ = nullptr;
    if (raster_ == nullptr) {
        return kZarInvalidArgument;
    }
    if (const int code = raster_->GetSize(&width_, &height_); code != kZarOk) {
        return code;
    }
    if (width_ < kImageLimits.min_width || height_ < kImageLimits.min_height) {
        return kZarTooSmall;
    }
    if (width_ > kImageLimits.max_width || height_ > kImageLimits.max_height) {
        return kZarTooLarge;
    }
    if (const auto* grey = dynamic_cast<const ImageFileGray*>(raster_)) {
        direct_ = grey->GetData();
    }
    const int64_t area = int64_t{width_} * height_;
    visited_.Clear();
    // The added byte covers the remainder: 25 pixels need 4 bytes, and 25 / 8 + 1 is 4.
    if (visited_.Resize(area / 8 + 1) != VEX_OK) {
        return kZarNoMemory;
    }
    uint8_t* visited = visited_.data();
    int64_t unlisted = 0;
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            const int64_t bit = x + int64_t{width_} * y;
            if ((visited[bit >> 3] & (0x80 >> (bit & 7))) != 0 || (x == 0 && y == 0)) {
                continue;
            }
            int polarity = 0;
            if (const int code = ClassifySeed(x, y, &polarity); code != kZarOk) {
                return code;
            }
            if (polarity == 0) {
                continue;
            }
            ContourHandle handle = ContourHandle::Make(allocator_, allocator_);
            Contour& contour = *handle;
            if (const int code = TraceContour(x, y, polarity, &contour); code != kZarOk) {
                return code;
            }
            const int w = contour.width();
            const int h = contour.height();
            // The percentage is cut to an integer, so a box covering 80.9 percent still passes. A
            // contour skipped here leaves its pixels marked as visited.
            if (int64_t{w} * h * 100 / area > kMaxAreaPercent) {
                continue;
            }
            // Outer borders run clockwise and leave 90, as 270 does; holes run the other way and
            // leave -90, since % keeps the sign.
            const bool outer = contour.turn % 180 == 90;
            const bool is_char = outer && kCharBox.Holds(w, h);
            const bool is_shape = outer && kShapeBox.Holds(w, h);
            const bool is_sized = kSizedBox.Holds(w, h);
            // A raster of single pixels would otherwise keep a contour per pixel, a gigabyte for
            // one frame; contours that no other list takes are of no use to the engine.
            if (!is_char && !is_shape && !is_sized && unlisted >= kMaxUnlistedContours) {
                continue;
            }
            unlisted += !is_char && !is_shape && !is_sized;
            // The lists share one contour through its handle, so a flag set through one list shows
            // in the others.
            all_contours.PushBack(handle);
            if (is_char) {
                char_contours.PushBack(handle);
            }
            if (is_shape) {
                shape_contours.PushBack(handle);
            }
            if (is_sized) {
                sized_contours.PushBack(handle);
            }
        }
    }
    // The last char contour in scan order leaves this list only; the other lists keep it.
    if (char_contours.size() > 0) {
        char_contours.Remove(char_contours.size() - 1);
    }
    return kZarOk;
}

int RasterAnalyzer::AnalyzeRaster(const Raster* raster) {
    try {
        raster_ = raster;
        return Analyze();
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs. Exception caught %hs(%d)", "AnalyzeRaster", e.what(), e.code);
        return e.code == VEX_ERROR_NO_MEMORY ? kZarNoMemory : kZarError;
    } catch (const std::exception& e) {
        vex_log_error("%hs. Exception caught %hs", "AnalyzeRaster", e.what());
        return kZarNoMemory;
    } catch (...) {
        vex_log_error("%hs. Exception caught", "AnalyzeRaster");
        return kZarError;
    }
}

}  // namespace ZAR
