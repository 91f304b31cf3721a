// Arbitrary text into the XML-like readers of the record kinds, with nothing after the text, so
// that a read past its length shows under ASan.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    std::unique_ptr<char[]> text(new char[size - 1 > 0 ? size - 1 : 1]);
    std::memcpy(text.get(), data + 1, size - 1);
    try {
        dwc::fuzzing::WithKind(data[0], vex_default_allocator(), [&](auto* kind, const VEXAllocator* alloc) {
            std::remove_pointer_t<decltype(kind)> value(alloc);
            const dwc::CodecResult r = value.ReadXml(text.get(), static_cast<int64_t>(size - 1), data[0] % 3, nullptr);
            if (r.status < -1 || r.status > 1 || r.count < 0 || r.count > static_cast<int64_t>(size - 1)) {
                abort();
            }
        });
    } catch (const VEXErrorException& e) {
        if (e.code != VEX_ERROR_NO_MEMORY) {
            abort();
        }
    }
    return 0;
}
