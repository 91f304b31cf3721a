// Queue-file envelopes of any bytes: finding the message start and applying the envelope read only
// inside the data, and every text handed to the SDK is a piece of the envelope.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ScanEnvelope.h"
#include "fake_vexsdk/fake_vexsdk.h"

namespace {

class SilentLogger : public brthelper::Logger {
public:
    void write(int, std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fake = vextest::fakesdk;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t start = FindMessageStart(bytes);
    if (start > size) {
        std::abort();
    }
    // The whole input is taken as the envelope too, so the walk sees lines with no empty line.
    const std::string_view envelope = start < size ? bytes.substr(0, start) : bytes;
    fake::Reset();
    VexMessageHandle message = 0;
    VEX_PrepareMessage(&message, "x", 1);
    fake::ClearCalls();
    SilentLogger logger;
    ApplyEnvelope(message, envelope, logger);
    for (const std::string& call : fake::Calls()) {
        const std::size_t open = call.find("(\"");
        if (open == std::string::npos) {
            continue;
        }
        // A NUL inside the envelope ends the text early, so it is a piece of the envelope still.
        const std::string text = call.substr(open + 2, call.size() - open - 4);
        if (envelope.find(text) == std::string_view::npos) {
            std::abort();
        }
    }
    VEX_DestroyMessage(message);
    return 0;
}
