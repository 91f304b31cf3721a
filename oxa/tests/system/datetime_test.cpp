#include "oxa/system/datetime.h"

#include <gtest/gtest.h>

#include "oxa/rtl/exceptions.h"

#include <cstring>
#include <random>

namespace {

using oxa::datetime::kTicksPerSecond;
using oxa::datetime::kUtcEpochOffset;

constexpr int64_t kFirstTick = -kUtcEpochOffset;  // 1601-01-01 00:00:00

void ExpectSameAsGmtime(int64_t posix) {
    const time_t seconds = static_cast<time_t>(posix / kTicksPerSecond);
    std::tm expected;
    ASSERT_NE(gmtime_r(&seconds, &expected), nullptr);
    const std::tm actual = oxa::datetime::ToBrokenDownTime(posix);
    ASSERT_TRUE(actual.tm_sec == expected.tm_sec && actual.tm_min == expected.tm_min &&
                actual.tm_hour == expected.tm_hour && actual.tm_mday == expected.tm_mday &&
                actual.tm_mon == expected.tm_mon && actual.tm_year == expected.tm_year &&
                actual.tm_wday == expected.tm_wday && actual.tm_yday == expected.tm_yday &&
                actual.tm_isdst == 0)
        << "posix time " << posix << ": " << actual.tm_year + 1900 << "-" << actual.tm_mon + 1 << "-"
        << actual.tm_mday << " wday " << actual.tm_wday << " yday " << actual.tm_yday << ", expected "
        << expected.tm_year + 1900 << "-" << expected.tm_mon + 1 << "-" << expected.tm_mday << " wday "
        << expected.tm_wday << " yday " << expected.tm_yday;
}

TEST(DatetimeTest, BrokenDownTimeEqualsGmtimeFrom1601To9999) {
    // 9999-12-31 23:59:59 UTC.
    const int64_t last = 253402300799LL * kTicksPerSecond;
    std::mt19937_64 random(20261219);
    std::uniform_int_distribution<int64_t> pick(kFirstTick, last);
    for (int i = 0; i < 1000000; ++i) {
        ExpectSameAsGmtime(pick(random));
        if (HasFatalFailure()) return;
    }
    const int64_t edges[] = {kFirstTick, kFirstTick - 1, last, 0, -1, -kTicksPerSecond - 1,
                             951782400LL * kTicksPerSecond, 4107542400LL * kTicksPerSecond /* 2100-03-01 */};
    for (int64_t t : edges) {
        ExpectSameAsGmtime(t);
    }
}

TEST(DatetimeTest, EdgeTimes) {
    struct Case {
        int64_t posix;
        int year, month, day, hour, minute, second, wday, yday;
    };
    const Case cases[] = {
        {kFirstTick, 1601, 1, 1, 0, 0, 0, 1, 0},
        {0, 1970, 1, 1, 0, 0, 0, 4, 0},
        {-1, 1970, 1, 1, 0, 0, 0, 4, 0},                   // truncated toward zero
        {-kTicksPerSecond, 1969, 12, 31, 23, 59, 59, 3, 364},
        {951782400LL * kTicksPerSecond, 2000, 2, 29, 0, 0, 0, 2, 59},
        {951868799LL * kTicksPerSecond + 9999999, 2000, 2, 29, 23, 59, 59, 2, 59},
    };
    for (const auto& c : cases) {
        const std::tm t = oxa::datetime::ToBrokenDownTime(c.posix);
        EXPECT_EQ(t.tm_year + 1900, c.year) << c.posix;
        EXPECT_EQ(t.tm_mon + 1, c.month) << c.posix;
        EXPECT_EQ(t.tm_mday, c.day) << c.posix;
        EXPECT_EQ(t.tm_hour, c.hour) << c.posix;
        EXPECT_EQ(t.tm_min, c.minute) << c.posix;
        EXPECT_EQ(t.tm_sec, c.second) << c.posix;
        EXPECT_EQ(t.tm_wday, c.wday) << c.posix;
        EXPECT_EQ(t.tm_yday, c.yday) << c.posix;
    }
}

TEST(DatetimeTest, PosixAndUtcTimes) {
    EXPECT_EQ(oxa::datetime::ToPosixTime(kUtcEpochOffset), 0);
    EXPECT_EQ(oxa::datetime::ToPosixTime(0), kFirstTick);
    EXPECT_EQ(oxa::datetime::MakePosixTime(kFirstTick), kFirstTick);
    EXPECT_EQ(oxa::datetime::MakePosixTime(42), 42);

    const int64_t before = oxa::datetime::Now();
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t clock = now.tv_sec * kTicksPerSecond + now.tv_nsec / 100;
    EXPECT_LE(before, clock);
    EXPECT_LE(clock, oxa::datetime::Now());
}

TEST(DatetimeTest, LocalBrokenDownTimeUsesLocaltime) {
    const time_t seconds = 1700000000;
    std::tm expected;
    localtime_r(&seconds, &expected);
    const std::tm t = oxa::datetime::ToLocalBrokenDownTime(int64_t{seconds} * kTicksPerSecond + 5);
    EXPECT_EQ(t.tm_year, expected.tm_year);
    EXPECT_EQ(t.tm_yday, expected.tm_yday);
    EXPECT_EQ(t.tm_hour, expected.tm_hour);
    EXPECT_EQ(t.tm_sec, expected.tm_sec);
}

// The exception a call throws, or a failure when it throws none or another kind.
template <typename Call>
void ExpectTimeError(Call call, const char16_t* message) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const oxa::datetime::TimeSystemError& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.code), 0x80000046u);
        EXPECT_EQ(e.message.str(), message);
        EXPECT_STREQ(e.what(), "TimeSystemError");
        EXPECT_NE(e.line, 0);
    }
}

TEST(DatetimeTest, TimesBefore1601AreRefused) {
    const char16_t* const broken_down = u"Cannot represent time in broken down format";
    const char16_t* const invalid_utc = u"Invalid utc timestamp for posix platform";
    ExpectTimeError([] { oxa::datetime::ToBrokenDownTime(kFirstTick - kTicksPerSecond); }, broken_down);
    ExpectTimeError([] { oxa::datetime::ToBrokenDownTime(INT64_MIN); }, broken_down);
    ExpectTimeError([] { oxa::datetime::MakePosixTime(kFirstTick - 1); }, invalid_utc);
    ExpectTimeError([] { oxa::datetime::ToPosixTime(-1); }, invalid_utc);
}

}  // namespace
