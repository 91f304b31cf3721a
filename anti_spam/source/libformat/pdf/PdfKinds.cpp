/*
 * Translates between PDF names and numeric kinds through two tables indexed by the enum values.
 * Reading a name scans the table and returns the index found; printing a kind indexes the table
 * after a range check. Both directions fall back to "Unknown", so the table order has to follow
 * the enums exactly.
 */
#include "PdfKinds.h"

#include <cstring>

namespace pdf {
namespace {

constexpr const char* kColorSpaceNames[] = {"Unknown",   "DeviceGray", "DeviceRGB", "DeviceCMYK",
                                            "CalGray",   "CalRGB",     "Lab",       "ICCBased",
                                            "Indexed",   "Pattern",    "Separation", "DeviceN"};
constexpr const char* kFilterNames[] = {"Unknown",         "ASCIIHexDecode", "ASCII85Decode", "LZWDecode",
                                        "FlateDecode",     "RunLengthDecode", "CCITTFaxDecode", "JBIG2Decode",
                                        "DCTDecode",       "JPXDecode",       "Crypt"};

template <size_t N>
uint32_t Lookup(const char* const (&names)[N], const char* name, size_t length) {
    if (name == nullptr) {
        return 0;
    }
    // Only one slash is dropped: "/DeviceN" matches, while "//DeviceGray" becomes "/DeviceGray"
    // and gives 0.
    if (length > 0 && name[0] == '/') {
        ++name;
        --length;
    }
    // Lengths are compared first, so memcmp stays within both strings and the name needs no
    // terminating zero.
    for (uint32_t i = 1; i < N; ++i) {
        if (std::strlen(names[i]) == length && std::memcmp(names[i], name, length) == 0) {
            return i;
        }
    }
    return 0;
}

}  // namespace

ColorSpaceKind ColorSpaceKindFromName(const char* name, size_t length) {
    return static_cast<ColorSpaceKind>(Lookup(kColorSpaceNames, name, length));
}

FilterKind FilterKindFromName(const char* name, size_t length) {
    return static_cast<FilterKind>(Lookup(kFilterNames, name, length));
}

const char* ColorSpaceName(ColorSpaceKind kind) {
    // A value beyond the table, possible through a cast, must not index it.
    return kind < sizeof kColorSpaceNames / sizeof kColorSpaceNames[0] ? kColorSpaceNames[kind] : "Unknown";
}

const char* FilterName(FilterKind kind) {
    return kind < sizeof kFilterNames / sizeof kFilterNames[0] ? kFilterNames[kind] : "Unknown";
}

std::string FilterListText(const std::vector<FilterKind>& kinds) {
    std::string text;
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (i > 0) {
            text += '|';
        }
        text += FilterName(kinds[i]);
    }
    return text;
}

}  // namespace pdf
