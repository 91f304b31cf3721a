// The style-sheet reader over arbitrary code points, four input bytes each (little-endian).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ap/html/css_parser.h"

namespace {

// Reads only the length of each reported string, enough to touch what the parser hands over.
struct Sink : ap::CSSParser::Handler {
    void RuleName(const std::wstring& s) override { sum += s.size(); }
    void PropertyName(const std::wstring& s) override { sum += s.size(); }
    void PropertyValue(const std::wstring& s) override { sum += s.size(); }
    uint64_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sink sink;
    ap::CSSParser parser(sink);
    // One to three bytes left at the end are ignored: ten bytes give two characters. The memcpy
    // avoids an unaligned read.
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t c;
        std::memcpy(&c, data + i, 4);
        parser.StateMachineFeed(c);
    }
    return 0;
}
