// Whatever bytes it is given become a stored kind-13 machine and, apart, a signature list; the
// contours cut from the same bytes are then matched against both.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "FiniteMachine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vex_set_log_level(VEX_LOG_QUIET);
    const VEXAllocator* alloc = vex_default_allocator();
    const std::vector<uint8_t> bytes(data, data + size);
    ivh::MachineVector<ivh::term_part_t> parts{VexStdAllocator<ivh::term_part_t>(alloc)};
    for (size_t at = 0; at + 12 <= size && parts.size() < 200; at += 12) {
        ivh::term_part_t part;
        memcpy(&part.shape, data + at, 12);
        part.shape.x %= 4096;
        part.shape.y %= 4096;
        part.shape.id %= 8;
        parts.push_back(part);
    }
    ivh::IVH13FiniteMachine stored(alloc, 1);
    if (stored.Deserialize(bytes.data(), bytes.size()) > 0)
        stored.Match(parts);
    ivh::IVH13FiniteMachine listed(alloc, 1);
    ivh::ReadSignatureList(&listed, bytes.data(), bytes.size());
    listed.Match(parts);
    return 0;
}
