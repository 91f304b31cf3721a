#pragma once

// Amends a scan's envelope from the SMTP conversation that delivered the message: HELO name,
// sender, recipients and the client's name and address from the server's greeting reply.

#include <cstddef>
#include <string>

#include "message.h"
#include "oxa/rtl/object.h"

namespace vexsdk {

// Throws the file reader's failure when the file cannot be read.
void ReadSmtpTranscript(oxa::ITracer* tracer, const std::string& path, MessageData& data);
// Lines end at CR LF; a line that matches nothing is skipped, "DATA" ends the envelope part. An
// expression that backtracks too far throws std::runtime_error.
void ParseSmtpTranscript(oxa::ITracer* tracer, const char* bytes, size_t length, MessageData& data);
void ApplyTranscriptAddress(oxa::ITracer* tracer, const std::string& text, MessageData& data);

}  // namespace vexsdk
