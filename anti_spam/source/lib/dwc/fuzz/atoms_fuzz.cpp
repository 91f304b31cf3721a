// Random bytes into the readers of network input: the varint reader, the resumable string
// decoder fed in chunks of varying size, and the XML-like string reader.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "dwc/encoding.h"
#include "dwc/string_atom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t value = 0;
    dwc::varint_read(&value, data, static_cast<int64_t>(size));
    if (size == 0) {
        return 0;
    }

    // The first byte picks the chunk sizes, so one input tries one way of splitting the rest.
    const uint8_t* bytes = data + 1;
    size_t length = size - 1;
    size_t chunk = 1 + data[0] % 13;
    dwc::String text(vex_default_allocator());
    size_t start = 0;
    size_t end = length < chunk ? length : chunk;
    while (start < length) {
        dwc::CodecResult result = text.Decode(bytes + start, static_cast<int64_t>(end - start));
        if (result.status < 0) {
            break;
        }
        start += static_cast<size_t>(result.count);
        if (result.status == dwc::kCodecDone) {
            text.Clear();
        } else if (end == length) {
            break;
        }
        size_t grown = (start > end ? start : end) + chunk;
        end = grown < length ? grown : length;
        chunk = 1 + (chunk * 7 + 3) % 13;
    }

    dwc::String read(vex_default_allocator());
    read.ReadXml(reinterpret_cast<const char*>(bytes), static_cast<int64_t>(length), data[0] % 3, nullptr);
    dwc::OctetString octets(vex_default_allocator());
    octets.ReadXml(reinterpret_cast<const char*>(data), static_cast<int64_t>(size), 0, "Host");
    return 0;
}
