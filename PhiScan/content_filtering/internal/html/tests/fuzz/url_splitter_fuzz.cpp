// Split the first half, resolve the second half against it, normalise and compose.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "url_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string base = text.substr(0, size / 2);
    const std::string ref = text.substr(size / 2);
    try {
        ap::UrlSplitter url = ap::UrlSplitter::Split(base);
        url.Resolve(ref);
        url.NormalizePath();
        (void)url.Compose();
    } catch (const std::runtime_error&) {
        // An unreadable port is the one refusal.
    }
    return 0;
}
