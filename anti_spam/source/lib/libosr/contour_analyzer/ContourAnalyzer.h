#pragma once

// Describes a traced contour as a cyclic sequence of straight strokes, corners to the nearest 15
// degrees and arcs, starting at a canonical part so that a shape reads alike wherever its trace
// began. The codes of the parts are the classifier's keys: everything here is double precision
// in a fixed order of operations, built without contraction or fast math.

#include <stdint.h>

#include "Contour.h"
#include "DIdavo/VEXAllocator.h"
#include "contour_analyzer/SegmentInfo.h"
#include "wobl/array.h"

namespace ZAR {

using Segments = wobl::array<segment_info>;

// 0; 4 or 255 after an exception (logged), the parts then partial.
int AnalyzeContour(const VEXAllocator* allocator, const Contour& contour, Segments* parts);

struct PointD {
    double x;
    double y;
};

// The signed angle in radians from the direction a->b to the direction c->d.
double SignedAngle(PointD a, PointD b, PointD c, PointD d);

// A corner's turn in degrees brought to the nearest multiple of 15, halves away from zero.
int32_t QuantiseAngle(double degrees);

// Whether the points a .. b - 1 of the cyclic contour lie on the line through its ends.
bool IsStraight(const PointD* points, int64_t n, int64_t a, int64_t b);
// The offsets that IsStraight samples in a span of d points, in order, and its tolerance.
int StraightnessSamples(int64_t d, int64_t offsets[7]);
double StraightnessTolerance(int64_t d);

}  // namespace ZAR
