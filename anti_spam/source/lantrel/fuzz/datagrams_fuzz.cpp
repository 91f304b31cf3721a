// A sequence of datagrams into the command processor: the input is split at each 0xFF 0x00
// pair, and each run between them is one datagram.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "lantrel/LantrelCommandProcessor.h"

namespace {

class Receiver : public lantrel::ICommandReceiver {
public:
    int RegisterOfflineTimestamp(uint64_t) override { return 0; }
    int SetConfig(const uint8_t* bytes, int64_t length) override { return length > 0 && bytes[length - 1] == 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vex_set_log_level(VEX_LOG_QUIET);
    const VEXAllocator* allocator = vex_get_allocator();
    Receiver receiver;
    try {
        lantrel::LantrelCommandProcessor processor(allocator, &receiver);
        size_t start = 0;
        for (size_t i = 0; i + 1 < size; ++i) {
            if (data[i] == 0xFF && data[i + 1] == 0x00) {
                processor.ProcessDatagram(data + start, i - start);
                start = i + 2;
                ++i;
            }
        }
        processor.ProcessDatagram(data + start, size - start);
    } catch (const VEXErrorException&) {
    }
    return 0;
}
