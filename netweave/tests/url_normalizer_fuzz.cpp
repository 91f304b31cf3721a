// A flag word and arbitrary bytes, read as UTF-8 and as UTF-16, through both forms: nothing may
// fail but the documented codes, no scratch cache may run out, and the technical form is ASCII.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "normalizer.h"

namespace {

struct Tables {
    Tables() { netweave::url::UrlTablesStartup(); }
};

void Check(oxa::result_t rc) {
    if (rc == oxa::result::UnknownException) std::abort();  // a cache ran out
    if (rc != 0 && rc != oxa::result::Unexpected && rc != oxa::result::InvalidArgument &&
        rc != oxa::result::UnspecifiedError) {
        std::abort();
    }
}

void Run(const netweave::url::CodePointBuffer& points, uint64_t flags) {
    netweave::url::UrlNormalizer normalizer(nullptr);
    const netweave::url::Span input{points.data(), points.size()};
    oxa::string_t technical;
    Check(normalizer.Normalize8(input, technical, 0, flags));
    for (const char c : technical) {
        if (static_cast<unsigned char>(c) >= 0x80) std::abort();
    }
    oxa::string_t friendly;
    Check(normalizer.Normalize8(input, friendly, 1, flags));
    oxa::u16string_t wide;
    Check(normalizer.Normalize16(input, wide, 1, flags));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tables tables;
    if (size < 8) return 0;
    uint64_t flags;
    std::memcpy(&flags, data, 8);
    const uint8_t* first = data + 8;
    const uint8_t* last = data + size;
    netweave::url::CodePointBuffer points;
    if (netweave::url::DecodeUtf8ToCodePoints(first, last, points, 0) == 0) Run(points, flags);
    points.clear();
    if (netweave::url::DecodeUtf16ToCodePoints(first, last, points, 0) == 0) Run(points, flags);
    return 0;
}
