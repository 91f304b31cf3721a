// A response body into DecodePackets in one call, then the same bytes fed to one packet's
// resumable decoder in chunks whose sizes the input's first byte chooses.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "lantrel/transport/TransportExchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vex_set_log_level(VEX_LOG_QUIET);
    const VEXAllocator* allocator = vex_get_allocator();
    try {
        lantrel::PacketList packets = lantrel::MakeList<dwc::LantrelPacket>(allocator);
        lantrel::DecodePackets(allocator, data, size, packets);
        if (size == 0) {
            return 0;
        }
        const size_t chunk = 1 + data[0] % 16;
        size_t offset = 1;
        dwc::LantrelPacket packet(allocator);
        while (offset < size) {
            const size_t n = size - offset < chunk ? size - offset : chunk;
            const dwc::CodecResult r = packet.Decode(data + offset, static_cast<int64_t>(n));
            if (r.status == dwc::kCodecFailed) {
                break;
            }
            offset += r.count > 0 ? static_cast<size_t>(r.count) : n;
            if (r.status == dwc::kCodecDone) {
                packet.Clear();
            }
        }
    } catch (const VEXErrorException&) {
    }
    return 0;
}
