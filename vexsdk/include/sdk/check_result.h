#pragma once

// The outcome of one scan, as the checks fill it and the result exports read it.

#include <cstdint>
#include <string>
#include <vector>

namespace vexsdk {

struct CheckResult {
    // 32 lower-case hex digits; empty when unknown.
    std::string message_md5;
    uint32_t status = 1;  // ERROR until a check sets it
    // The C-interface code that explains an ERROR status.
    uint32_t error = 0;
    uint16_t rating = 0;
    // Empty when no method detected the verdict.
    std::string method;
    std::vector<std::string> service_headers;
};

}  // namespace vexsdk
