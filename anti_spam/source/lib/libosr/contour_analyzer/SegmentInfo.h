#pragma once

// One segment of a contour as the contour analyser cuts it, and the one-byte code in which the
// search tries store it. The code is the record's whole stored form.

#include <stdint.h>

namespace ZAR {

enum SegmentKind : int32_t {
    kSegmentStraight = 0,
    kSegmentCorner = 1,
    kSegmentArc = 2,
    kSegmentArcReverse = 3,
    kSegmentOther = 4,
};

struct segment_info {
    int32_t kind = kSegmentOther;
    int32_t angle = 0;  // degrees, corners only, to the nearest 15
    // What the contour analysis knows of the part beyond its code: the points it covers, where it
    // starts and ends in the smoothed contour (for a corner the strokes' ends around it), and a
    // corner's exact turn.
    int32_t length = 0;
    uint64_t seg_start = 0;
    uint64_t seg_end = 0;
    double angle_deg = 0;

    // The code byte: corners keep their angle in steps of 15 degrees from -180.
    uint8_t Encode() const;
    static segment_info Decode(uint8_t code);

    // Same kind and, for corners, the same angle.
    bool SameAs(const segment_info& other) const {
        return kind == other.kind && (kind != kSegmentCorner || angle == other.angle);
    }
};

// Two codes that decode to the same segment.
inline bool SameSegment(uint8_t a, uint8_t b) {
    return segment_info::Decode(a).SameAs(segment_info::Decode(b));
}

}  // namespace ZAR
