#pragma once

// The helper program's small time functions. Period starts are local midnights (hours keep the
// daylight-saving state of the time they start from, so the repeated autumn hour stays apart).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "250 ms" below a second, then seconds ("1.50 s") below a minute, then minutes ("1.00 m").
std::string FormatDuration(int64_t milliseconds);

int64_t HourStart(int64_t t);
int64_t DayStart(int64_t t);
// Weeks begin on Monday.
int64_t WeekStart(int64_t t);
int64_t MonthStart(int64_t t);
int64_t QuarterStart(int64_t t);
int64_t HalfYearStart(int64_t t);
int64_t YearStart(int64_t t);
// The first day of the month n months after t's, at midnight.
int64_t AddMonths(int64_t t, int n);

// "HH:MM" with hours 0 to 23 and minutes 0 to 59, as minutes after midnight.
std::optional<int> ParseReportTime(std::string_view text);
