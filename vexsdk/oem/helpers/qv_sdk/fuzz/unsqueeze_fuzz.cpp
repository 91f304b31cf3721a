// Squeezed data files come with the bases: any bytes must end in the image's data or in one of the
// reader's messages, never outside the buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> out;
    try {
        const auto [begin, end] = qv_sdk::Unsqueeze(data, size, out);
        if (begin < out.data() || end != out.data() + out.size() || begin > end) __builtin_trap();
    } catch (const oxa::CheckFailedException&) {
    }
    return 0;
}
