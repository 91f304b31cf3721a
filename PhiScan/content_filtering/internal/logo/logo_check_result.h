#pragma once

// The outcome of one image's logo check, read by the mail statistics.

#include <cstdint>
#include <vector>

namespace ap {

struct LogoHit {
    int32_t org = 0;
    double score = 0.0;
};

struct LogoCheckResult {
    // The decoded size before any scaling; left as given when the image does not decode.
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<LogoHit> hits;  // in the order found
};

}  // namespace ap
