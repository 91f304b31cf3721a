/*
 * Converts between the system clock, tick counts and broken down calendar time. Two scales meet
 * here: posix ticks count 100 ns steps from 1970, while utc ticks count them from 1601, and the
 * two differ by kUtcEpochOffset. Values stay int64_t ticks through the range checks and are cut to
 * whole seconds only when they are split into calendar fields.
 */
#include "oxa/system/datetime.h"

#include <cstring>

#include "raise.h"

namespace oxa::datetime {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kFirstRepresentableSecond = -kUtcEpochOffset / kTicksPerSecond;  // 1601-01-01

constexpr const char kCannotBreakDown[] = "Cannot represent time in broken down format";
constexpr const char kInvalidUtc[] = "Invalid utc timestamp for posix platform";

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// C++ division truncates toward zero, which would put times just before 1970 on day 0. Rounding
// down puts second -1 on day -1, at second 86399 of that day.
int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

int64_t Now() {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        system_detail::RaiseTimeSystemError(__FILE__, __LINE__, "Cannot get system time");
    }
    return static_cast<int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / 100;
}

int64_t MakePosixTime(int64_t ticks) {
    if (ticks < -kUtcEpochOffset) system_detail::RaiseTimeSystemError(__FILE__, __LINE__, kInvalidUtc);
    return ticks;
}

// Checking the sign first bounds the result: utc 0 becomes -kUtcEpochOffset, the lowest value
// MakePosixTime accepts.
int64_t ToPosixTime(int64_t utc) {
    if (utc < 0) system_detail::RaiseTimeSystemError(__FILE__, __LINE__, kInvalidUtc);
    return utc - kUtcEpochOffset;
}

std::tm ToBrokenDownTime(int64_t posix) {
    const int64_t seconds = posix / kTicksPerSecond;
    if (seconds < kFirstRepresentableSecond) {
        system_detail::RaiseTimeSystemError(__FILE__, __LINE__, kCannotBreakDown);
    }
    const int64_t day = FloorDiv(seconds, kSecondsPerDay);
    const int64_t second_of_day = seconds - day * kSecondsPerDay;

    // Fliegel and Van Flandern on the Julian day number (plus the algorithm's 32044), which is
    // positive for every day from 1601 on, so the divisions below never see a negative value.
    const int64_t a = day + 2472632;
    // Years here begin in March, so a leap day falls last. For day 0, b = 67, d = 69, e = 306 and
    // m = 10, which the lines below turn into day 1, month 1, year 1970.
    const int64_t b = (4 * a + 3) / 146097;
    const int64_t c = a - 146097 * b / 4;
    const int64_t d = (4 * c + 3) / 1461;
    const int64_t e = c - 1461 * d / 4;
    const int64_t m = (5 * e + 2) / 153;
    const int64_t day_of_month = e - (153 * m + 2) / 5 + 1;
    const int64_t month = m + 3 - 12 * (m / 10);
    const int64_t year = 100 * b + d - 4800 + m / 10;
    if (year <= 1600) system_detail::RaiseTimeSystemError(__FILE__, __LINE__, kCannotBreakDown);

    static constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    std::tm out;
    memset(&out, 0, sizeof out);
    out.tm_sec = static_cast<int>(second_of_day % 60);
    out.tm_min = static_cast<int>(second_of_day / 60 % 60);
    out.tm_hour = static_cast<int>(second_of_day / 3600);
    out.tm_mday = static_cast<int>(day_of_month);
    out.tm_mon = static_cast<int>(month - 1);
    out.tm_year = static_cast<int>(year - 1900);
    // The remainder of a negative day can be negative, hence the added 7: day -5 gives -1, then 6,
    // a Saturday.
    out.tm_wday = static_cast<int>(((day + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    out.tm_yday = kDaysBeforeMonth[month - 1] + static_cast<int>(day_of_month) - 1 +
                  (month > 2 && IsLeapYear(year) ? 1 : 0);
    out.tm_isdst = 0;
    return out;
}

std::tm ToLocalBrokenDownTime(int64_t posix) {
    const time_t seconds = static_cast<time_t>(posix / kTicksPerSecond);
    std::tm out;
    memset(&out, 0, sizeof out);
    if (localtime_r(&seconds, &out) == nullptr) {
        system_detail::RaiseTimeSystemError(__FILE__, __LINE__, kCannotBreakDown);
    }
    return out;
}

}  // namespace oxa::datetime
