// Arbitrary bytes as the canonical names a DNS server sends: through the decoder, both host-name
// conversions and back. Only the documented statuses and codes may come out, and what the
// decoder writes stays in its output.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "idna.h"
#include "punycode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<netweave::punycode_uint> points(64);
    std::vector<unsigned char> flags(64);
    netweave::punycode_uint length = static_cast<netweave::punycode_uint>(points.size());
    const auto status = netweave::punycode_decode(static_cast<netweave::punycode_uint>(bytes.size()), bytes.data(),
                                                  &length, points.data(), flags.data());
    if (status > netweave::punycode_overflow) std::abort();
    if (status == netweave::punycode_success && length > points.size()) std::abort();

    const std::wstring name(bytes.begin(), bytes.end());
    for (auto convert : {netweave::IdnaToUnicode, netweave::IdnaToAscii}) {
        std::wstring out;
        const oxa::result_t rc = convert(name, out);
        if (rc != 0 && rc != oxa::result::OutOfSpace && rc != oxa::result::UnspecifiedError) std::abort();
        if (rc == 0) {
            std::wstring again;
            const oxa::result_t back = netweave::IdnaToAscii(out, again);
            if (back != 0 && back != oxa::result::OutOfSpace && back != oxa::result::UnspecifiedError) std::abort();
        }
    }
    return 0;
}
