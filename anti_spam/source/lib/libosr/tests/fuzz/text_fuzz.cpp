// Arbitrary bytes as a contour-code text and as kind-12 records, through every conversion and
// back. Nothing may read outside what it was given.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "SegmentText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vex_set_log_level(VEX_LOG_QUIET);
    const VEXAllocator* allocator = vex_default_allocator();
    const std::string text(reinterpret_cast<const char*>(data), size);  // cut at a NUL, as a C text is
    ZAR::SegmentContours contours(allocator);
    ZAR::valFromString(allocator, text.c_str(), &contours);
    ZAR::Text out(allocator);
    for (const ZAR::Segments& contour : contours) {
        ZAR::SegmentsToText(allocator, contour, &out);
    }
    ZAR::Bytes bytes(allocator);
    if (ZAR::TextToSequence(allocator, text.c_str(), &bytes) == 0) {
        ZAR::SequenceToText(allocator, bytes.data(), uint64_t(bytes.size()), &out);
    }
    const std::vector<uint8_t> exact(data, data + size);  // exact bounds for the sanitiser
    ZAR::valFromBuf(allocator, exact.data(), exact.size(), &contours);
    for (const ZAR::Segments& contour : contours) {
        ZAR::SegmentsToText(allocator, contour, &out);
    }
    ZAR::SequenceToText(allocator, exact.data(), exact.size(), &out);
    return 0;
}
