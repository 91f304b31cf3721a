// The script reader over arbitrary code points, four input bytes each (little-endian).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ap/html/js_parser.h"

namespace {

struct Sink : ap::JSParser::Handler {
    void Text(const wchar_t* text, uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) sum += static_cast<uint32_t>(text[i]);
    }
    uint64_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sink sink;
    ap::JSParser parser(sink);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t c;
        std::memcpy(&c, data + i, 4);
        parser.StateMachineFeed(c);
    }
    return 0;
}
