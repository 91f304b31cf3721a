#include "sys_api/log_line.h"

#include <cstring>

namespace lantrel::sys_api {

LogLine& LogLine::ErrorText(int error) {
    char buffer[128];
    // The GNU form returns the text, which need not be in the buffer.
    return *this << strerror_r(error, buffer, sizeof(buffer));
}

LogLine& LogLine::ErrorReport(int error) { return ErrorText(error) << "(" << error << ")"; }

void LogFailure(const VEXAllocator* allocator, const char* what, int error) {
    LogLine line(allocator, kLogError);
    line << what << " failed:";
    line.ErrorReport(error);
}

}  // namespace lantrel::sys_api
