#include "contour_analyzer/SegmentInfo.h"

namespace ZAR {

uint8_t segment_info::Encode() const {
    switch (kind) {
        case kSegmentStraight:
            return 1;
        case kSegmentCorner:
            return static_cast<uint8_t>(0x80 | (((angle + 180) / 15) & 0x7F));
        case kSegmentArc:
            return 2;
        case kSegmentArcReverse:
            return 3;
        default:
            return 0;
    }
}

segment_info segment_info::Decode(uint8_t code) {
    segment_info info;
    if (code & 0x80) {
        info.kind = kSegmentCorner;
        info.angle = (code & 0x7F) * 15 - 180;
    } else if (code >= 1 && code <= 3) {
        info.kind = code == 1 ? kSegmentStraight : code == 2 ? kSegmentArc : kSegmentArcReverse;
    }
    return info;
}

}  // namespace ZAR
