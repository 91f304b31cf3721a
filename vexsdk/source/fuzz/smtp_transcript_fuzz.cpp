// Transcripts come from the mail server's side of a conversation with any client: any bytes must end
// in an envelope or in the expression giving up, never outside the buffer.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "smtp_transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vexsdk::MessageData envelope;
    try {
        vexsdk::ParseSmtpTranscript(nullptr, reinterpret_cast<const char*>(data), size, envelope);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
