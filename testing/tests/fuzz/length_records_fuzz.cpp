// Exercises the fuzz frame itself: a reader of length-prefixed records that must never read
// past its input, whatever the lengths say.
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    unsigned sum = 0;
    while (size - at >= 2) {
        size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (length > size - at) {
            break;
        }
        for (size_t i = 0; i < length; ++i) {
            sum += data[at + i];
        }
        at += length;
    }
    return sum == 0xFFFFFFFFu ? 1 : 0;
}
