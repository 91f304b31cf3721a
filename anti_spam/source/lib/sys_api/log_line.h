#pragma once

// One log line of a system object: a scoped log message in the object's allocator, written
// through the engine log at the end of its scope. A line above the current log level appends
// nothing, so the flood lines of the receive path cost no allocation.

#include <cstdint>

#include "DIdavo/EString.h"

namespace lantrel::sys_api {

enum LogLevel : int {
    kLogError = VEX_LOG_ERROR,
    kLogNotice = VEX_LOG_NOTICE,
    kLogInfo = VEX_LOG_INFO,
    kLogDebug = VEX_LOG_DEBUG,
    kLogFlood = VEX_LOG_FLOOD
};

class LogLine {
public:
    LogLine(const VEXAllocator* allocator, int level)
        : message_(allocator, level), active_(level <= vex_get_log_level()) {}
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    LogLine& operator<<(const char* text);
    LogLine& operator<<(int32_t value);
    LogLine& operator<<(uint32_t value);
    LogLine& operator<<(int64_t value);
    LogLine& operator<<(uint64_t value);
    LogLine& operator<<(uint16_t value) { return *this << static_cast<uint32_t>(value); }

    // The system error text of `error`, and "text(number)".
    LogLine& ErrorText(int error);
    LogLine& ErrorReport(int error);

private:
    ScopedLogMessage message_;
    bool active_;
};

// "<what> failed:<error text>(<number>)" at error level.
void LogFailure(const VEXAllocator* allocator, const char* what, int error);

// The text of an engine string, "" when it has no buffer.
inline const char* CStr(const ConstTEString<char>& text) {
    return text.Data() != nullptr ? text.Data() : "";
}

}  // namespace lantrel::sys_api
