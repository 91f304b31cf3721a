// Address texts from mail headers: every accepted text prints and parses back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DIdavo/ip_utils.h"

// Tries the input, up to its first NUL, as IPv4 and then IPv6, skipping a family that rejects it.
// The strict IPv4 parser and the host name check then run on the same text with their results
// ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (int family : {VEX_AF_INET, VEX_AF_INET6}) {
        uint8_t address[16] = {};
        if (vex_inet_pton(family, text.c_str(), address) != 1) {
            continue;
        }
        char printed[64];
        if (vex_inet_ntop(family, address, printed, sizeof printed) == nullptr) {
            std::abort();
        }
        // Zeroed like address, so all 16 bytes can be compared even for a 4-byte IPv4 address.
        uint8_t again[16] = {};
        if (vex_inet_pton(family, printed, again) != 1 || std::memcmp(address, again, 16) != 0) {
            std::abort();
        }
    }
    uint8_t raw[4];
    inet_aton4_strict(text.c_str(), raw);
    is_valid_host_name(text.c_str(), 0);
    return 0;
}
