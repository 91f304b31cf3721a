#pragma once

// What a checker concludes about one message or page; the sessions copy it into the host's records.

#include <cstdint>
#include <string>

namespace ap::easy2 {

struct CheckerResult {
    bool silent = true;
    bool phishing = false;
    float weight = 0.0f;
    std::string target;
    int32_t target_org = 0;
    uint64_t db_stamp = 0;
    int32_t level = 0;
};

}  // namespace ap::easy2
