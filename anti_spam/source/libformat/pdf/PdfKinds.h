/*
 * Numbers the colour spaces and stream filters that a PDF can name, and declares the conversions
 * to and from text. Zero stands for an unrecognised name. The values run without gaps because the
 * name tables are indexed by them, so a new kind needs its table entry at the same position.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pdf {

enum ColorSpaceKind : uint32_t {
    kColorSpaceUnknown = 0,
    kDeviceGray = 1,
    kDeviceRGB = 2,
    kDeviceCMYK = 3,
    kCalGray = 4,
    kCalRGB = 5,
    kLab = 6,
    kICCBased = 7,
    kIndexed = 8,
    kPattern = 9,
    kSeparation = 10,
    kDeviceN = 11,
};

enum FilterKind : uint32_t {
    kFilterUnknown = 0,
    kASCIIHexDecode = 1,
    kASCII85Decode = 2,
    kLZWDecode = 3,
    kFlateDecode = 4,
    kRunLengthDecode = 5,
    kCCITTFaxDecode = 6,
    kJBIG2Decode = 7,
    kDCTDecode = 8,
    kJPXDecode = 9,
    kCrypt = 10,
};

// Compared exactly after one leading "/" is removed; 0 for an unknown name.
ColorSpaceKind ColorSpaceKindFromName(const char* name, size_t length);
FilterKind FilterKindFromName(const char* name, size_t length);
const char* ColorSpaceName(ColorSpaceKind kind);
const char* FilterName(FilterKind kind);
// The names joined by "|".
std::string FilterListText(const std::vector<FilterKind>& kinds);

}  // namespace pdf
