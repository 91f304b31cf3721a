#include "TimeText.h"

#include <cstdio>

std::string FormatDuration(int64_t milliseconds) {
    if (milliseconds < 1000) {
        return std::to_string(milliseconds) + " ms";
    }
    const double seconds = static_cast<double>(milliseconds) / 1000.0;
    char text[64];
    if (seconds < 60.0) {
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    } else {
        std::snprintf(text, sizeof text, "%.2f m", seconds / 60.0);
    }
    return text;
}
