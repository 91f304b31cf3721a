/*
 * Writes a trace message for a check that failed, on either a bool or a result code, with the same
 * head for both. An inactive record ends the work before any text is formatted.
 */
#include "oxa/system/failed_check.h"

#include "oxa/rtl/trace.h"

namespace oxa {
namespace {

// The layout is a.cpp:12(Open()),(Ok) failed: result = and the caller appends the value.
void WriteHead(TextFormatStream& stream, const char* file, int line, const char* expression, const char* check) {
    stream.WriteCString(file).WriteText(":", 1).WriteInt(line).WriteText("(", 1).WriteCString(expression);
    stream.WriteText("),(", 3).WriteCString(check).WriteCString(") failed: result = ");
}

}  // namespace

void FormatFailedCheck(ITracer* tracer, int32_t level, const char* file, int line, const char* expression,
                       const char* check, bool value) {
    TraceRecord record(tracer, level);
    if (!record.active()) return;
    TextFormatStream stream(record);
    WriteHead(stream, file, line, expression, check);
    stream.WriteText(value ? "1" : "0", 1);
}

void FormatFailedCheck(ITracer* tracer, int32_t level, const char* file, int line, const char* expression,
                       const char* check, result_t value) {
    TraceRecord record(tracer, level);
    if (!record.active()) return;
    TextFormatStream stream(record);
    WriteHead(stream, file, line, expression, check);
    stream.WriteText("0x", 2);
    stream.setf(TextFormatStream::hex, TextFormatStream::basefield);
    // The 0x prefix is already written, so the width covers only the digits: 10 appears as
    // 0x0000000a.
    stream.set_fill('0');
    stream.set_width(8);
    stream.WriteUnsigned(static_cast<uint32_t>(value));
}

}  // namespace oxa
