/*
 * Turns durations, period boundaries and clock texts into the forms the rest of the program uses.
 * The period functions break a timestamp into local calendar fields, mostly through Midnight,
 * change those fields and let mktime turn them back into seconds. Nothing is kept between calls.
 */
#include "TimeText.h"

#include <cstdio>
#include <ctime>

std::string FormatDuration(int64_t milliseconds) {
    // A negative duration also takes this branch and is printed in milliseconds.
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

namespace {

std::tm LocalTime(int64_t t) {
    const std::time_t time = static_cast<std::time_t>(t);
    std::tm broken{};
    localtime_r(&time, &broken);
    return broken;
}

int64_t Back(std::tm broken) { return static_cast<int64_t>(std::mktime(&broken)); }

// A midnight takes the daylight-saving state of its own date: with the state of t, the start of a
// quarter seen from November would be 01:00 on 1 October in summer-time zones, and the month
// buckets that begin at midnight would fall outside their own quarter.
std::tm Midnight(int64_t t) {
    std::tm broken = LocalTime(t);
    broken.tm_hour = 0;
    broken.tm_min = 0;
    broken.tm_sec = 0;
    broken.tm_isdst = -1;
    return broken;
}

}  // namespace

int64_t HourStart(int64_t t) {
    std::tm broken = LocalTime(t);
    broken.tm_min = 0;
    broken.tm_sec = 0;
    return Back(broken);
}

int64_t DayStart(int64_t t) { return Back(Midnight(t)); }

int64_t WeekStart(int64_t t) {
    const int weekday = LocalTime(t).tm_wday;
    // tm_wday counts from Sunday as 0, so Wednesday (3) goes back 2 days and Sunday goes back 6.
    return DayStart(t) - static_cast<int64_t>(weekday == 0 ? 6 : weekday - 1) * 86400;
}

int64_t MonthStart(int64_t t) {
    std::tm broken = Midnight(t);
    broken.tm_mday = 1;
    return Back(broken);
}

int64_t QuarterStart(int64_t t) {
    std::tm broken = Midnight(t);
    broken.tm_mday = 1;
    // Months count from 0 and the division drops the remainder: August is 7, 7 / 3 * 3 is 6, which
    // is July.
    broken.tm_mon = broken.tm_mon / 3 * 3;
    return Back(broken);
}

int64_t HalfYearStart(int64_t t) {
    std::tm broken = Midnight(t);
    broken.tm_mday = 1;
    broken.tm_mon = broken.tm_mon < 6 ? 0 : 6;
    return Back(broken);
}

int64_t YearStart(int64_t t) {
    std::tm broken = Midnight(t);
    broken.tm_mday = 1;
    broken.tm_mon = 0;
    return Back(broken);
}

int64_t AddMonths(int64_t t, int n) {
    std::tm broken = Midnight(t);
    // The day is set to 1 before the months move: 31 January plus one month would otherwise be 31
    // February, which mktime carries into March. It also carries months past the year: December
    // (11) plus 2 is 13, February of the next year.
    broken.tm_mday = 1;
    broken.tm_mon += n;
    return Back(broken);
}

std::optional<int> ParseReportTime(std::string_view text) {
    const auto digit = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '9'; };
    // The length is tested first, so the fixed positions read after it exist. "09:30" gives 9 * 60
    // + 30 = 570.
    if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) {
        return std::nullopt;
    }
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    return hours * 60 + minutes;
}
