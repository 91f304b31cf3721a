// Random bytes into the binary decoders of the record kinds, chosen by the first byte: the rest
// is decoded in one call and in chunks (sizes from the second byte). Both ways give the same
// status and value, never more than was given is consumed, and a complete value re-encodes to
// bytes that decode to an equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "dwc/encoding.h"
#include <vector>

#include "kinds.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        abort();
    }
}

template <typename T>
void Run(const VEXAllocator* alloc, const uint8_t* bytes, size_t size, uint8_t chunks) {
    T whole(alloc);
    const dwc::CodecResult once = whole.Decode(bytes, static_cast<int64_t>(size));
    Check(once.status >= -1 && once.status <= 1 && once.count >= 0 && once.count <= static_cast<int64_t>(size));

    T pieces(alloc);
    std::vector<uint8_t> pending;
    size_t fed = 0;
    size_t chunk = 1 + chunks % 7;
    dwc::CodecResult last{1, 0};
    while (last.status == 1 && fed < size) {
        const size_t n = chunk < size - fed ? chunk : size - fed;
        pending.insert(pending.end(), bytes + fed, bytes + fed + n);
        fed += n;
        last = pieces.Decode(pending.data(), static_cast<int64_t>(pending.size()));
        Check(last.count >= 0 && last.count <= static_cast<int64_t>(pending.size()));
        pending.erase(pending.begin(), pending.begin() + last.count);
        chunk = 1 + (chunk * 5 + 3) % 11;
    }
    if (once.status == 0) {
        Check(last.status == 0 && pieces == whole);
        if (dwc::fuzzing::Known(whole)) {
            TEString<char> encoded(alloc);
            Check(whole.Encode(dwc::AppendToEStringSink, &encoded).status == 0);
            T again(alloc);
            const auto* data = reinterpret_cast<const uint8_t*>(encoded.Data() != nullptr ? encoded.Data() : "");
            Check(again.Decode(data, encoded.Length()).status == 0 && again == whole);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    try {
        dwc::fuzzing::WithKind(data[0], vex_default_allocator(), [&](auto* kind, const VEXAllocator* alloc) {
            Run<std::remove_pointer_t<decltype(kind)>>(alloc, data + 2, size - 2, data[1]);
        });
    } catch (const VEXErrorException& e) {
        // Only a refused allocation may escape a decoder.
        Check(e.code == VEX_ERROR_NO_MEMORY);
    }
    return 0;
}
