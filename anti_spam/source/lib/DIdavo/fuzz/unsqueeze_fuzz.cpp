// Squeezed files arrive with updates: any bytes must give 0 or 1, never a crash or a large
// allocation the packed bytes cannot justify.
#include <cstdint>
#include <cstdlib>

#include "DIdavo/squeeze.h"
#include "squeeze_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const VEXAllocator* allocator = vex_default_allocator();
    SharedEStringArray entries(allocator);
    try {
        const int result = vex_sqz::unsqueeze_archive(allocator, "fuzz.sqz", data, size, entries, nullptr);
        if (result != 0 && result != 1) {
            std::abort();
        }
    } catch (const VEXErrorException&) {
    }
    return 0;
}
