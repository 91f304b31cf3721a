#pragma once

// Times are signed 64-bit counts of 100-ns ticks. A posix time counts from 1970-01-01 00:00:00 UTC
// (what the clock gives and the calendar conversions read); a UTC time counts from 1601-01-01
// 00:00:00 UTC (what records store). Nothing before 1601-01-01 is representable; every failure
// throws oxa::datetime::TimeSystemError with code InvalidArgument.

#include <cstdint>
#include <ctime>

namespace oxa::datetime {

constexpr int64_t kTicksPerSecond = 10000000;
// UTC time = posix time + this.
constexpr int64_t kUtcEpochOffset = 116444736000000000;

// The real-time clock as a posix time.
int64_t Now();

// `ticks` as a posix time; before 1601-01-01 throws "Invalid utc timestamp for posix platform".
int64_t MakePosixTime(int64_t ticks);

// The posix time of a UTC time; a UTC time below 0 throws as MakePosixTime does.
int64_t ToPosixTime(int64_t utc);

// UTC calendar fields (tm_isdst 0, no zone) of the whole seconds, truncated toward zero; the same
// as gmtime from 1601-01-01 on. Earlier times throw "Cannot represent time in broken down format".
std::tm ToBrokenDownTime(int64_t posix);

// Local calendar fields from localtime_r; its failure throws as ToBrokenDownTime does.
std::tm ToLocalBrokenDownTime(int64_t posix);

}  // namespace oxa::datetime
