#include "sys_api/log_line.h"

#include <cstring>

namespace lantrel::sys_api {

// Out of line: the lines are many and the appends are not what makes them slow.
LogLine& LogLine::operator<<(const char* text) {
    if (active_)
        message_.AppendString(text);
    return *this;
}

LogLine& LogLine::operator<<(int32_t value) {
    if (active_)
        message_.AppendInt(value);
    return *this;
}

LogLine& LogLine::operator<<(uint32_t value) {
    if (active_)
        message_.AppendUInt(value);
    return *this;
}

LogLine& LogLine::operator<<(int64_t value) {
    if (active_)
        message_.AppendLong(value);
    return *this;
}

LogLine& LogLine::operator<<(uint64_t value) {
    if (active_)
        message_.AppendULong(value);
    return *this;
}

LogLine& LogLine::ErrorText(int error) {
    char buffer[128];
    // The GNU form returns the text, which need not be in the buffer.
    return *this << strerror_r(error, buffer, sizeof(buffer));
}

LogLine& LogLine::ErrorReport(int error) {
    return ErrorText(error) << "(" << error << ")";
}

void LogFailure(const VEXAllocator* allocator, const char* what, int error) {
    LogLine line(allocator, kLogError);
    line << what << " failed:";
    line.ErrorReport(error);
}

}  // namespace lantrel::sys_api
