/*
 * Drives the statistics through their whole life with a clock that the tests set: counting,
 * closing hours and days, mailing reports and removing old buckets. Moving the clock does nothing
 * by itself; the next count, start or processTime call acts on it, so tests set the time first and
 * call afterwards. The results are then read from the files on disk, and mails and headers are
 * decoded by Python, so the encoder is not checked against itself. The local time zone is shared
 * by the whole process and has to be set before any local time is computed. The last tests check
 * header lines, Base64, locale files and durations directly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include <boost/asio/io_context.hpp>

#include "ReportMail.h"
#include "Statistics.h"
#include "TimeText.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Sets the zone for the whole process while the object lives. The C library reads TZ again at
// tzset, so both steps are needed. Objects of this class must not overlap, because the first one
// destroyed clears the zone for the other.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        // Clears the variable and doesn't bring back an earlier value, so the system's default
        // zone applies afterwards.
        unsetenv("TZ");
        tzset();
    }
};

// Seconds since the epoch for a local time in the current zone; the result depends on the TimeZone
// object that is alive at the call.
int64_t Local(int year, int month, int day, int hour = 0, int minute = 0) {
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    // A negative value lets mktime find out whether summer time applies. With the zero from the
    // initializer, a May morning in Berlin would come out one hour late.
    broken.tm_isdst = -1;
    return std::mktime(&broken);
}

// Statistics in a folder of their own with a clock the test sets; the timer's executor never
// runs, so only the test drives the minutes.
struct Rig {
    // The clock reads now, so it has its value before make() creates the statistics.
    explicit Rig(int64_t start, Statistics::FileFault fault = {}) : now(start) { make(std::move(fault)); }

    void make(Statistics::FileFault fault = {}) {
        // The old object must be gone before the new one opens the same folder. Calling make()
        // again thus plays a restart of the program: the files stay and everything in memory is
        // lost, including an injected fault that isn't passed again.
        statistics.reset();
        // The clock captures this Rig, not a value, so a later assignment to now takes effect at
        // the next call.
        statistics = std::make_unique<Statistics>(context.get_executor(), dir.path(), [this] { return now; },
                                                  std::move(fault));
        // Must come before start(), because no parameter is accepted after it.
        RegisterStatisticsParams(*statistics);
        statistics->setProductName("AntiSpam");
        statistics->setServerDirectory(dir / "brt");
    }
    // Reads a closed bucket. Its name is the prefix, with its underscore, and the start of the
    // period in seconds; the running hour has a file of its own.
    std::string bucket(std::string_view prefix, int64_t start) {
        return vextest::ReadFile(dir / "stats" / (std::string(prefix) + std::to_string(start) + ".dat"));
    }
    // The folder must exist, since the directory iterator throws otherwise; call it only after
    // something was counted or started.
    std::set<std::string> statsFiles() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "stats")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    std::vector<fs::path> mails() {
        std::vector<fs::path> found;
        // The folder may not exist before the first report, and that counts as no mails.
        if (fs::exists(dir / "brt/Submitted")) {
            for (const auto& entry : fs::directory_iterator(dir / "brt/Submitted")) {
                found.push_back(entry.path());
            }
        }
        // A directory lists its entries in no fixed order.
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<std::string> mailKinds() {
        std::vector<std::string> kinds;
        for (const auto& mail : mails()) {
            const std::string name = mail.filename().string();
            // A name is eight hex digits, then _AntiSpam_, then the kind. That makes 8 + 10 = 18
            // characters before the kind, which runs to the next underscore. Another product name
            // would move this position.
            kinds.push_back(name.substr(18, name.find('_', 18) - 18));
        }
        std::sort(kinds.begin(), kinds.end());
        return kinds;
    }

    // Members are destroyed in reverse order, so the statistics go first, while their clock value,
    // folder and executor still exist.
    boost::asio::io_context context;
    vextest::TempDir dir;
    int64_t now;
    std::unique_ptr<Statistics> statistics;
};

// Runs a Python script with the argument and returns what it printed.
std::string Python(const std::string& script, const std::string& argument) {
    vextest::TempDir dir;
    const auto file = dir.Write("check.py", script);
    // The argument stands in single quotes for the shell, so it must not contain one itself. Only
    // standard output is captured.
    FILE* pipe = popen(("python3 " + file.string() + " '" + argument + "'").c_str(), "r");
    std::string out;
    char buffer[4096];
    // Reads until nothing more comes, so the output may be longer than the buffer and may hold
    // several lines.
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, got);
    }
    pclose(pipe);
    return out;
}

// What the mail server reads of a report: the headers, the body's line lengths, and per detail
// row its total, then the summary's total.
const char* kReadReport = R"(import email, re, sys
from email import policy
raw = open(sys.argv[1], 'rb').read()
message = email.message_from_bytes(raw, policy=policy.compat32)
for name, value in message.items():
    print('H', name + ': ' + value)
body = raw.split(b'\n\n', 1)[1].decode()
print('L', sorted(set(len(line) for line in body.splitlines()[:-1])))
html = message.get_payload(decode=True).decode('utf-8')
for total in re.findall(r'tabular-nums;">([0-9]+)</td>', html):
    print('R', total)
print('S', re.search(r'Submitted: ([0-9]+)</p>', html).group(1))
print('D', 1 if ' &#8211; ' in html else 0)
)";

// Picks the printed lines of one kind and drops the letter and the space after it: "R 4" gives "4"
// for kind R. Text after the last line break is ignored, which is enough because print ends every
// line with one.
std::vector<std::string> Lines(const std::string& text, char kind) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        if (text[begin] == kind) {
            lines.push_back(text.substr(begin + 2, end - begin - 2));
        }
    }
    return lines;
}

// Runs each of its tests once per zone. As a member, the zone is set before the test body computes
// its first local time and is cleared after it.
class StatisticsBuckets : public testing::TestWithParam<const char*> {
protected:
    TimeZone zone{GetParam()};
};

TEST_P(StatisticsBuckets, HoursCloseWithTheirCountsAndZeroHoursBetween) {
    Rig rig(Local(2024, 5, 14, 10, 30));
    ASSERT_TRUE(rig.statistics->count(1));
    ASSERT_TRUE(rig.statistics->count(1));
    ASSERT_TRUE(rig.statistics->count(8));
    // Jumps from half past ten to one o'clock, so two whole hours pass without any call.
    rig.now = Local(2024, 5, 14, 13, 0);
    // This count closes the hours that ended, without a call of processTime, and is itself booked
    // in the new hour.
    ASSERT_TRUE(rig.statistics->count(3));
    const int64_t ten = Local(2024, 5, 14, 10);
    // After the start time comes one counter per parameter, in the order of their numbers: two
    // counts of 1 and one of 8 give 2 in the first column and 1 in the last.
    EXPECT_EQ(rig.bucket("hour_", ten), std::to_string(ten) + ";2;0;0;0;0;0;0;1");
    EXPECT_EQ(rig.bucket("hour_", ten + 3600), std::to_string(ten + 3600) + ";0;0;0;0;0;0;0;0");
    EXPECT_EQ(rig.bucket("hour_", ten + 7200), std::to_string(ten + 7200) + ";0;0;0;0;0;0;0;0");
    EXPECT_EQ(vextest::ReadFile(rig.dir / "stats/current_hour.dat"), std::to_string(ten + 10800) + ";0;0;1;0;0;0;0;0");
    // The running hour is kept only as current_hour.dat and gets its own bucket when it ends.
    EXPECT_FALSE(fs::exists(rig.dir / "stats" / ("hour_" + std::to_string(ten + 10800) + ".dat")));
}

TEST_P(StatisticsBuckets, RestartContinuesTheHourOrClosesWhatEndedMeanwhile) {
    Rig rig(Local(2024, 5, 14, 10, 30));
    rig.statistics->start();
    rig.statistics->count(2);
    // One minute later is still the same hour, so the restarted object must add to the saved
    // counters: one count before and one after give 2.
    rig.now += 60;
    rig.make();
    rig.statistics->start();
    rig.statistics->count(2);
    const int64_t ten = Local(2024, 5, 14, 10);
    EXPECT_EQ(vextest::ReadFile(rig.dir / "stats/current_hour.dat"), std::to_string(ten) + ";0;2;0;0;0;0;0;0");

    rig.now = Local(2024, 5, 15, 9, 10);
    rig.make();
    // Set before start(), which closes the old day. At ten past nine the report time is still
    // ahead, so the day is closed but not mailed.
    rig.statistics->setReportTime("09:30");
    rig.statistics->start();
    EXPECT_EQ(rig.bucket("hour_", ten), std::to_string(ten) + ";0;2;0;0;0;0;0;0");
    // Covers the hours from eleven to eight the next morning, 22 in all. The hour from nine is
    // still running and has no bucket.
    for (int64_t hour = ten + 3600; hour < Local(2024, 5, 15, 9); hour += 3600) {
        EXPECT_EQ(rig.bucket("hour_", hour), std::to_string(hour) + ";0;0;0;0;0;0;0;0");
    }
    const int64_t day = Local(2024, 5, 14);
    EXPECT_EQ(rig.bucket("day_", day), std::to_string(day) + ";0;2;0;0;0;0;0;0");
    EXPECT_TRUE(rig.mails().empty());
    // The day is pending: it goes out at the report time.
    rig.now = Local(2024, 5, 15, 9, 30);
    rig.statistics->processTime(rig.now);
    EXPECT_EQ(rig.mailKinds(), std::vector<std::string>{"day"});
    // The trailing s marks the bucket as sent, so later passes leave it alone.
    EXPECT_EQ(rig.bucket("day_", day), std::to_string(day) + ";0;2;0;0;0;0;0;0;s");
}

TEST_P(StatisticsBuckets, SavedHourWithOtherCountersIsReplacedAndSentMarksRead) {
    const int64_t hour = Local(2024, 5, 14, 10);
    Rig rig(hour + 600);
    // Seven counters, while eight parameters are registered. The columns can no longer be matched
    // to parameters, so the saved hour is dropped although its time is right.
    const std::string seven = std::to_string(hour) + ";1;2;3;4;5;6;7";
    vextest::TempDir unused;
    rig.dir.Write("stats/current_hour.dat", seven);
    rig.statistics->start();
    EXPECT_EQ(vextest::ReadFile(rig.dir / "stats/current_hour.dat"), std::to_string(hour) + ";0;0;0;0;0;0;0;0");

    // Eight counters and the mark, the longest form that is accepted.
    const auto sent = rig.statistics->readBucketFile(rig.dir.Write("a.dat", "5;1;2;3;4;5;6;7;8;s"));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->sent);
    EXPECT_EQ(sent->counters, (Statistics::Counters{1, 2, 3, 4, 5, 6, 7, 8}));
    // The first text has the mark where the eighth counter belongs. The others have a counter too
    // many, one too few, a start that is no number, and nothing at all.
    for (const char* bad : {"5;1;2;3;4;5;6;7;s", "5;1;2;3;4;5;6;7;8;9", "5;1;2;3;4;5;6;7", "x;1;2;3;4;5;6;7;8", ""}) {
        EXPECT_FALSE(rig.statistics->readBucketFile(rig.dir.Write("b.dat", bad))) << bad;
    }
}

TEST_P(StatisticsBuckets, PeriodStarts) {
    // Weeks begin on Monday, so a Sunday afternoon goes back six days.
    EXPECT_EQ(WeekStart(Local(2024, 5, 19, 15)), Local(2024, 5, 13));  // a Sunday
    EXPECT_EQ(WeekStart(Local(2024, 5, 13, 0, 1)), Local(2024, 5, 13));
    EXPECT_EQ(QuarterStart(Local(2024, 11, 20, 8)), Local(2024, 10, 1));
    EXPECT_EQ(HalfYearStart(Local(2024, 6, 30, 23)), Local(2024, 1, 1));
    EXPECT_EQ(HalfYearStart(Local(2024, 7, 1, 1)), Local(2024, 7, 1));
    // Month arithmetic carries into the next year: November plus three is February.
    EXPECT_EQ(AddMonths(Local(2024, 11, 1), 3), Local(2025, 2, 1));

    // Across the change to summer time (31 March in Berlin) days keep 86,400 s.
    Rig rig(Local(2024, 3, 30, 10));
    rig.statistics->count(1);
    rig.now = Local(2024, 4, 2, 12);
    // Counting after the gap closes every day since the first count, including the days on which
    // nothing happened.
    rig.statistics->count(1);
    const int64_t first = Local(2024, 3, 30);
    // Bucket starts follow from fixed steps and not from local midnight. In Berlin the middle day
    // has only 23 hours, so the third bucket starts at one o'clock local time; its file name would
    // differ if midnight were used.
    for (const int64_t day : {first, first + 86400, first + 2 * 86400}) {
        EXPECT_TRUE(fs::exists(rig.dir / "stats" / ("day_" + std::to_string(day) + ".dat"))) << day;
    }
}

TEST_P(StatisticsBuckets, RefusedSettingsAndParameters) {
    Rig rig(Local(2024, 5, 14, 10, 30));
    rig.statistics->count(1);
    rig.statistics->setReportTime("01:00");
    // A missing leading zero, hour 24 and minute 60 are refused, and the earlier 01:00 stays in
    // force. The checks at 00:59 and one minute later prove that.
    for (const char* bad : {"7:30", "24:00", "12:60"}) {
        rig.statistics->setReportTime(bad);
    }
    rig.now = Local(2024, 5, 15, 0, 59);
    rig.statistics->processTime(rig.now);
    EXPECT_TRUE(rig.mails().empty());
    rig.now += 60;
    rig.statistics->processTime(rig.now);
    EXPECT_EQ(rig.mails().size(), 1u);

    Rig fresh(Local(2024, 5, 14, 10, 30));
    EXPECT_FALSE(fresh.statistics->count(9));
    // A refused count must not even create the folder.
    EXPECT_FALSE(fs::exists(fresh.dir / "stats"));
    // Number 1 is already registered, and the next line fails because of its empty text. Number 9
    // is free, so after start() it can be refused only because the set of counters is fixed by
    // then.
    EXPECT_FALSE(fresh.statistics->addParam(1, "T", "S", "#000000"));
    EXPECT_FALSE(fresh.statistics->addParam(9, "", "S", "#000000"));
    fresh.statistics->start();
    EXPECT_FALSE(fresh.statistics->addParam(9, "T", "S", "#000000"));
}

// Test names may hold only letters, digits and underscores, so the zone name with its slash can't
// serve as one. The names go by position and must follow the order of the values.
INSTANTIATE_TEST_SUITE_P(Zones, StatisticsBuckets, testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& info) { return info.index == 0 ? "Utc" : "Berlin"; });

// Reports are checked in UTC only, so that dates and row numbers don't depend on the machine's
// zone.
class StatisticsReports : public testing::Test {
protected:
    TimeZone zone{"UTC"};
};

TEST_F(StatisticsReports, DailyMailAsTheMailServerReadsIt) {
    Rig rig(Local(2024, 5, 14, 10, 30));
    rig.statistics->setReportTime("10:00");
    // Four counts fall in the hour from ten; a fifth follows late in the evening, in the last row
    // of the day.
    for (const int id : {1, 1, 6, 7}) {
        rig.statistics->count(id);
    }
    rig.now = Local(2024, 5, 14, 23, 10);
    rig.statistics->count(3);
    // One minute before the report time the day is over but must not be mailed yet.
    rig.now = Local(2024, 5, 15, 9, 59);
    rig.statistics->processTime(rig.now);
    EXPECT_TRUE(rig.mails().empty());
    rig.now += 60;
    rig.statistics->processTime(rig.now);

    const auto mails = rig.mails();
    ASSERT_EQ(mails.size(), 1u);
    const std::string name = mails[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}_AntiSpam_day_" + std::to_string(Local(2024, 5, 14)) +
                                                  "\\.sub")))
        << name;
    // The owner may write and everybody may read, so a mail server that runs as another user can
    // pick up the file.
    EXPECT_EQ(fs::status(mails[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    const std::string read = Python(kReadReport, mails[0].string());
    // No language is set, so the subject shows the keys of the texts, such as DailySubject, in
    // place of translated words. The order of the headers is checked too.
    EXPECT_EQ(Lines(read, 'H'), (std::vector<std::string>{"Return-Path: <>", "From: MAILER-DAEMON", "To: postmaster",
                                                          "Subject: DailySubject: 14 MonthShortMay 2024",
                                                          "MIME-Version: 1.0",
                                                          "Content-Type: text/html; charset=\"utf-8\"",
                                                          "Content-Transfer-Encoding: base64"}));
    // The script leaves out the last line, which may be shorter, and prints the different lengths
    // as a Python list. One entry means that every other line is full.
    EXPECT_EQ(Lines(read, 'L'), std::vector<std::string>{"[76]"});
    const auto rows = Lines(read, 'R');
    // One row per hour, also for hours without counts. Row 10 holds the four morning counts and
    // row 23 the late one, which add up to the summary's 5.
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_EQ(rows[10], "4");
    EXPECT_EQ(rows[23], "1");
    EXPECT_EQ(Lines(read, 'S'), std::vector<std::string>{"5"});
    // Sent and retired: the day's hours are gone.
    EXPECT_EQ(rig.bucket("day_", Local(2024, 5, 14)), std::to_string(Local(2024, 5, 14)) + ";2;0;1;0;0;1;1;0;s");
    EXPECT_FALSE(fs::exists(rig.dir / "stats" / ("hour_" + std::to_string(Local(2024, 5, 14, 10)) + ".dat")));
}

TEST_F(StatisticsReports, PeriodsSettingChoosesTheMailsAndRetirementTakesTheTablesBuckets) {
    // The first three cases step over the end of June, where a day, a week, a month, a quarter and
    // a half-year end together but no year does. Hence their month, quarter and half-year buckets
    // stay: the yearly table still needs them.
    const struct {
        const char* periods;
        int64_t counted;
        int64_t processed;
        std::vector<std::string> kinds;
        std::set<std::string> left;  // bucket files left besides the hours after the report day
    } cases[] = {
        {"1d,1w,1m,1q,1hy,1y", Local(2024, 6, 30, 10), Local(2024, 7, 1, 10),
         {"day", "halfyear", "month", "quarter", "week"},
         {"month_" + std::to_string(Local(2024, 6, 1)) + ".dat", "quarter_" + std::to_string(Local(2024, 4, 1)) + ".dat",
          "halfyear_" + std::to_string(Local(2024, 1, 1)) + ".dat"}},
        {"1D , 1hy ,foo", Local(2024, 6, 30, 10), Local(2024, 7, 1, 10), {"day", "halfyear"},
         {"month_" + std::to_string(Local(2024, 6, 1)) + ".dat", "quarter_" + std::to_string(Local(2024, 4, 1)) + ".dat",
          "halfyear_" + std::to_string(Local(2024, 1, 1)) + ".dat"}},
        {"", Local(2024, 6, 30, 10), Local(2024, 7, 1, 10), {},
         {"month_" + std::to_string(Local(2024, 6, 1)) + ".dat", "quarter_" + std::to_string(Local(2024, 4, 1)) + ".dat",
          "halfyear_" + std::to_string(Local(2024, 1, 1)) + ".dat"}},
        // The year takes its months, quarters and half-years; the days of the current week stay.
        {"1y", Local(2024, 12, 31, 10), Local(2025, 1, 1, 10), {"year"},
         {"day_" + std::to_string(Local(2024, 12, 31)) + ".dat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.periods);
        Rig rig(c.counted);
        rig.statistics->setReportTime("10:00");
        // Entries are matched without regard to case or spaces, and an unknown one such as foo is
        // skipped without spoiling the rest.
        rig.statistics->setReportPeriods(c.periods);
        rig.statistics->count(2);
        rig.now = c.processed;
        // A single call closes all periods that have ended, mails the chosen ones and removes the
        // buckets no longer needed.
        rig.statistics->processTime(rig.now);
        EXPECT_EQ(rig.mailKinds(), c.kinds);
        std::set<std::string> left;
        for (const auto& name : rig.statsFiles()) {
            // Hours are left out here because the loop at the end checks them by their start time.
            if (name.rfind("hour_", 0) != 0 && name != "current_hour.dat") {
                left.insert(name);
            }
        }
        EXPECT_EQ(left, c.left);
        for (const auto& name : left) {
            // Buckets carry the mark even if their period isn't among the chosen ones, as the case
            // with an empty setting shows.
            EXPECT_TRUE(vextest::ReadFile(rig.dir / "stats" / name).ends_with(";s")) << name;
        }
        for (const auto& name : rig.statsFiles()) {
            if (name.rfind("hour_", 0) == 0) {
                // Hours before the day of processing must be gone; those of the new day are still
                // needed for its own table.
                EXPECT_GE(*ParseBucketFileName(name, "hour_"), DayStart(c.processed)) << name;
            }
        }
    }
}

TEST_F(StatisticsReports, MonthRowsAndWeekDates) {
    Rig rig(Local(2024, 2, 29, 10));
    rig.statistics->setReportTime("10:00");
    rig.statistics->setReportPeriods("1m");
    rig.statistics->count(1);
    rig.now = Local(2024, 3, 1, 10);
    rig.statistics->processTime(rig.now);
    ASSERT_EQ(rig.mails().size(), 1u);
    // One row per day of the month, here a leap February with 29.
    EXPECT_EQ(Lines(Python(kReadReport, rig.mails()[0].string()), 'R').size(), 29u);

    Rig week(Local(2024, 3, 3, 10));  // a Sunday
    week.statistics->setReportTime("10:00");
    week.statistics->setReportPeriods("1w");
    week.statistics->count(1);
    week.now = Local(2024, 3, 4, 10);
    week.statistics->processTime(week.now);
    ASSERT_EQ(week.mails().size(), 1u);
    const std::string read = Python(kReadReport, week.mails()[0].string());
    // The subject is the fourth header. A week may span two months, so both ends are written with
    // their month.
    EXPECT_EQ(Lines(read, 'H')[3], "Subject: WeeklySubject: 26 MonthShortFeb 2024 - 3 MonthShortMar 2024");
    // The body separates the two dates with an en dash, written as an entity, while the subject
    // keeps a plain hyphen and so stays ASCII.
    EXPECT_EQ(Lines(read, 'D'), std::vector<std::string>{"1"});
    EXPECT_EQ(Lines(read, 'R').size(), 7u);
}

TEST_F(StatisticsReports, FailedRenameRetriesAndAnUnmarkableBucketMailsOnce) {
    bool failRename = true;
    bool failDayMark = false;
    const int64_t day = Local(2024, 5, 14);
    // Called with each file step and its path; a returned error makes that step fail. The flags
    // are captured by reference, so the test can switch a fault on and off while the object lives.
    const auto fault = [&](Statistics::FileStep step, const fs::path& path) {
        if (step == Statistics::FileStep::reportRename && failRename) {
            return std::make_error_code(std::errc::permission_denied);
        }
        if (step == Statistics::FileStep::bucketWrite && failDayMark &&
            path.filename() == "day_" + std::to_string(day) + ".dat") {
            return std::make_error_code(std::errc::read_only_file_system);
        }
        return std::error_code();
    };
    Rig rig(Local(2024, 5, 14, 10), fault);
    rig.statistics->setReportTime("10:00");
    rig.statistics->count(1);
    rig.now = Local(2024, 5, 15, 10);
    rig.statistics->processTime(rig.now);
    // A failed rename must leave nothing that looks like a finished mail; the folder may be absent
    // or empty.
    EXPECT_FALSE(fs::exists(rig.dir / "brt/Submitted") && !fs::is_empty(rig.dir / "brt/Submitted"));
    failRename = false;
    rig.now += 60;
    // The bucket wasn't marked as sent, so the next minute tries again and delivers exactly one
    // mail.
    rig.statistics->processTime(rig.now);
    EXPECT_EQ(rig.mails().size(), 1u);

    Rig unmarked(Local(2024, 5, 14, 10), fault);
    unmarked.statistics->setReportTime("10:00");
    unmarked.statistics->count(1);
    // At nine the day is closed and its bucket written, but not mailed. The fault is switched on
    // only after this, because it would also stop the bucket's first write.
    unmarked.now = Local(2024, 5, 15, 9);
    unmarked.statistics->processTime(unmarked.now);
    failDayMark = true;
    // In each of the ten minutes the mark can't be written. The mail goes out in the first one,
    // and the object must remember this without help from the file.
    for (int minute = 0; minute < 10; ++minute) {
        unmarked.now = Local(2024, 5, 15, 10, minute);
        unmarked.statistics->processTime(unmarked.now);
    }
    EXPECT_EQ(unmarked.mails().size(), 1u);
    failDayMark = false;
    unmarked.now += 60;
    unmarked.statistics->processTime(unmarked.now);
    // The mark now reaches the disk, and writing it late must not send the mail again.
    EXPECT_EQ(unmarked.mails().size(), 1u);
    EXPECT_TRUE(unmarked.bucket("day_", day).ends_with(";s"));
}

// What Python's email package makes of a header line.
const char* kDecodeHeader = R"(import sys
from email.header import decode_header, make_header
line = open(sys.argv[1], encoding='utf-8').read()
value = line.split(': ', 1)[1].replace('\n ', ' ').rstrip('\n')
print(str(make_header(decode_header(value))), end='')
)";

TEST(ReportMailText, HeaderLines) {
    vextest::TempDir dir;
    const std::string cyrillic = "Ежедневный отчёт о сообщениях почтового сервера за вчерашний день";
    const std::string emoji = std::string(37, 'a') + "\xF0\x9F\x98\x80" + "tail";  // bytes 37 to 40
    // The third subject is pure ASCII but contains the characters that open an encoded word. Left
    // as it is, a reader could take it for one, so it has to be encoded too.
    for (const std::string& subject : {cyrillic, emoji, std::string("plain =? text")}) {
        const std::string line = FormatHeaderLine("Subject", subject);
        std::vector<std::string> lines;
        for (std::size_t begin = 0, end; (end = line.find('\n', begin)) != std::string::npos; begin = end + 1) {
            lines.push_back(line.substr(begin, end - begin));
        }
        for (const auto& part : lines) {
            // 76 is the longest line that the mail standard allows for encoded words.
            EXPECT_LE(part.size(), 76u) << part;
        }
        // The header name with its colon and space takes 9 characters, and the opening of the
        // encoded word 10.
        EXPECT_EQ(lines[0].substr(0, 19), "Subject: =?UTF-8?B?");
        EXPECT_EQ(Python(kDecodeHeader, dir.Write("h", line).string()), subject);
    }
    // The first word stops before the 4-byte character.
    const std::string firstWord = "Subject: =?UTF-8?B?" + Base64Encode(std::string(37, 'a'), 0) + "?=\n";
    // A line of 76 less 19 for the opening and 2 for the closing leaves 55 characters, that is 13
    // groups of four or 39 bytes. The emoji covers bytes 37 to 40 and would be cut there, so the
    // word ends after 37 bytes.
    EXPECT_EQ(FormatHeaderLine("Subject", emoji).substr(0, firstWord.size()), firstWord);

    const std::string words = "Statistics report of the mail filter for the whole of the period that just ended";
    const std::string folded = FormatHeaderLine("Subject", words);
    EXPECT_EQ(folded.find("=?"), std::string::npos);
    // Plain text is folded at a space and not encoded. The first line has 78 characters, and the
    // next word would make it 83.
    EXPECT_EQ(folded, "Subject: Statistics report of the mail filter for the whole of the period that\n just ended\n");

    EXPECT_EQ(FormatHeaderLine("To", "a@example.org, \"Doe, Jane\" <jane@example.org>"),
              "To: a@example.org, \"Doe, Jane\" <jane@example.org>\n");
    // Carriage return and line feed become a space each, so a value can't begin a header of its
    // own. The delete character on the next line is treated alike.
    EXPECT_EQ(FormatHeaderLine("From", "x\r\nBcc: y"), "From: x  Bcc: y\n");
    EXPECT_EQ(FormatHeaderLine("Subject", "a\nb\x7f"), "Subject: a b \n");
}

TEST(ReportMailText, Base64) {
    // With a line length every line ends with a break, the last one included; with 0 there are no
    // breaks at all.
    EXPECT_EQ(Base64Encode("abc", 76), "YWJj\n");
    const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : vectors) {
        EXPECT_EQ(Base64Encode(in, 0), out);
    }
    // 114 bytes are twice 57, and 57 bytes fill exactly one line of 76 characters. Two full lines
    // must come out, without an empty third one.
    const std::string long57(114, 'x');
    EXPECT_EQ(Base64Encode(long57, 76), Base64Encode(long57.substr(0, 57), 0) + "\n" +
                                            Base64Encode(long57.substr(57), 0) + "\n");
    EXPECT_EQ(Base64Encode(long57, 0).find('\n'), std::string::npos);
}

TEST(ReportMailText, LocaleFiles) {
    vextest::TempDir dir;
    // Only lines that begin with # and contain an equals sign count. Spaces around key and value
    // and the carriage return are cut off, the split is at the first equals sign, and the last of
    // two equal keys wins.
    const auto texts = ReadLocaleTexts(dir.Write("lang_en", "#DailySubject = Daily report\r\n"
                                                            "WeeklySubject=ignored\n#NoEquals\n"
                                                            "#Submitted=first\n#Submitted=Submitted = all\n"));
    EXPECT_EQ(texts, (std::map<std::string, std::string>{{"DailySubject", "Daily report"},
                                                         {"Submitted", "Submitted = all"}}));
    // A language without a file gives no texts and is no error.
    EXPECT_TRUE(ReadLocaleTexts(dir / "missing").empty());

    TimeZone zone("UTC");
    boost::asio::io_context context;
    dir.Write("locales/lang_en", "#MonthShortMay=May\n");
    Statistics statistics(context.get_executor(), dir.path(), [] { return int64_t{1715680000}; });
    // Without a language the key itself stands in for the missing text, so a date can always be
    // built.
    EXPECT_EQ(statistics.formatDate(1715680000), "14 MonthShortMay 2024");
    // Reads the file whose name ends with this code from the locales folder below the program's
    // own.
    statistics.setLanguage("en");
    EXPECT_EQ(statistics.formatDate(1715680000), "14 May 2024");
    // An empty key gives an empty text.
    EXPECT_EQ(statistics.text(""), "");
}

// Takes the last value of one unit and the first of the next, for both changes of unit.
TEST(ProgramTime, FormatDuration) {
    EXPECT_EQ(FormatDuration(999), "999 ms");
    EXPECT_EQ(FormatDuration(1000), "1.00 s");
    EXPECT_EQ(FormatDuration(59999), "60.00 s");
    EXPECT_EQ(FormatDuration(60000), "1.00 m");
}

}  // namespace
