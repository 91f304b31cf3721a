#pragma once

// The one-line trace report of a check that did not hold:
//   file:line(expression),(check) failed: result = value
// with a boolean as 0 or 1 and a result code as "0x" and 8 lower-case hex digits. Nothing is
// written when the tracer is null or filters the level.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"

namespace oxa {

void FormatFailedCheck(ITracer* tracer, int32_t level, const char* file, int line, const char* expression,
                       const char* check, bool value);
void FormatFailedCheck(ITracer* tracer, int32_t level, const char* file, int line, const char* expression,
                       const char* check, result_t value);
inline void FormatFailedCheck(ITracer* tracer, int32_t level, const char* file, int line,
                              const char* expression, const char* check, uint32_t value) {
    FormatFailedCheck(tracer, level, file, line, expression, check, static_cast<result_t>(value));
}

}  // namespace oxa
