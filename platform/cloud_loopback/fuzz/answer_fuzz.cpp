// The answer reader over arbitrary bytes: never reads past them, and a complete answer fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cloud_loopback/cloud_loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t limit = size_t{data[0]} << 4;
    size_t length = 0;
    const cloud_loopback::AnswerState state = cloud_loopback::ReadAnswer(data + 1, size - 1, limit, &length);
    if (state == cloud_loopback::AnswerState::kComplete &&
        (length > limit || cloud_loopback::kAnswerHeader + length > size - 1)) {
        abort();
    }
    return 0;
}
