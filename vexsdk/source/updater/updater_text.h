#pragma once

// Text conversions and the two trace formats of the updater.

#include <string>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"

namespace vexsdk::updater_impl {

// Conversion failures throw oxa::CheckResultFailedException with the converter's code.
oxa::u16string_t ToU16(const std::string& text);
std::string ToUtf8(const oxa::u16string_t& text);

// "0x" and eight lower-case hex digits, " (", the updater result text, ")".
std::string TraceResultCode(oxa::result_t code);
// "<file>:<line>(<expression>),(<condition>) failed: result = 0x<8 hex digits>".
std::string TraceFailedCall(const char* file, int line, const char* expression, const char* condition,
                            oxa::result_t code);

void TraceLine(oxa::ITracer* tracer, int32_t level, const std::string& text);

}  // namespace vexsdk::updater_impl
