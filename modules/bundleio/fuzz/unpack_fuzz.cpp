// The reader over arbitrary bytes: a result of the two kinds and, on success, data no longer
// than the packed bytes can produce.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bundleio::ByteBuffer input;
    if (!input.Append(data, size)) return 0;
    bundleio::ByteBuffer out;
    const bundleio::UnpackResult result = bundleio::UnpackSqueezedFile(input, out, nullptr);
    if (result == bundleio::UnpackResult::kUnpacked && (size < 24 || out.size() > (input.size() / 3 + 1) * 256)) {
        std::abort();
    }
    return 0;
}
