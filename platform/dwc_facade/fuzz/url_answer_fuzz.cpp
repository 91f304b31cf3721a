// The URL-reputation answer reader over any bytes, for a URL count taken from the first byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "url_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::vector<dwc_facade::UrlVerdictLine> lines;
    if (dwc_facade::ReadUrlAnswer(data + 1, size - 1, data[0], &lines) && lines.size() != data[0])
        __builtin_trap();
    return 0;
}
