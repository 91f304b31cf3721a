#pragma once

// One traced region boundary: its box, coordinate sums and boundary points in tracing order.

#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "SharedHandle.h"
#include "wobl/array.h"

namespace ZAR {

struct Point {
    int16_t x;
    int16_t y;
    bool operator==(const Point&) const = default;
};

enum : uint32_t { kContourAssigned = 1 };

class Contour {
public:
    explicit Contour(const VEXAllocator* allocator) : points(allocator), allocator(allocator) {}

    int16_t width() const { return static_cast<int16_t>(x1 - x0 + 1); }
    int16_t height() const { return static_cast<int16_t>(y1 - y0 + 1); }
    int64_t size() const { return points.size(); }
    // The centroid, from the sums taken as unsigned.
    double centre_x() const { return static_cast<double>(static_cast<uint64_t>(sum_x)) / static_cast<double>(size()); }
    double centre_y() const { return static_cast<double>(static_cast<uint64_t>(sum_y)) / static_cast<double>(size()); }
    bool assigned() const { return (flags & kContourAssigned) != 0; }

    // Widens the box and the sums; throws VEXErrorException when the point cannot be kept.
    void Add(Point p) {
        if (points.size() == 0) {
            x0 = x1 = p.x;
            y0 = y1 = p.y;
        } else {
            x0 = p.x < x0 ? p.x : x0;
            x1 = p.x > x1 ? p.x : x1;
            y0 = p.y < y0 ? p.y : y0;
            y1 = p.y > y1 ? p.y : y1;
        }
        points.PushBack(p);
        sum_x += p.x;
        sum_y += p.y;
    }

    int16_t x0 = 0;
    int16_t x1 = 0;
    int16_t y0 = 0;
    int16_t y1 = 0;
    int64_t sum_x = 0;
    int64_t sum_y = 0;
    wobl::array<Point> points;
    const VEXAllocator* allocator;
    uint32_t flags = 0;
    int32_t turn = 0;
};

using ContourHandle = SharedHandle<Contour>;
using ContourList = wobl::array<ContourHandle>;

}  // namespace ZAR
