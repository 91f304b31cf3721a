// DecodeUtf8ToWideFlags meets outside text first: whatever the bytes, it stays inside its buffers,
// stores no more than it counted, and what it stores encodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "oxa/system/wide_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the flags; the rest is the text.
    const uint32_t flags = data[0] & (oxa::Lenient | oxa::SkipBom);
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    const size_t counted = oxa::DecodeUtf8ToWideFlags(text, length, nullptr, 0, flags);
    if (counted > length) abort();
    if (counted == 0) return 0;

    // Exactly as many code points as counted: writing never needs more.
    std::vector<uint32_t> decoded(counted);
    const size_t stored = oxa::DecodeUtf8ToWideFlags(text, length, decoded.data(), decoded.size(), flags);
    if (stored > counted) abort();
    if (flags == 0 && stored != 0 && stored != counted) abort();

    std::vector<char> encoded(stored * 6);
    for (size_t i = 0; i < stored; ++i) {
        const uint32_t cp = decoded[i];
        if (cp >= 0x80000000u || (cp >= 0xD800 && cp <= 0xDFFF)) abort();
        if ((flags & oxa::SkipBom) && cp == 0xFEFF) abort();
    }
    if (stored != 0 &&
        oxa::EncodeWideToUtf8(decoded.data(), stored, encoded.data(), encoded.size()) !=
            oxa::EncodeWideToUtf8(decoded.data(), stored, nullptr, 0)) {
        abort();
    }
    return 0;
}
