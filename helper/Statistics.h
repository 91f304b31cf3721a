#pragma once

// Message counts by verdict class, kept in one-line bucket files per hour that are summed into
// days, weeks, months, quarters, half-years and years, and mailed as HTML reports through the mail
// server's "Submitted" folder once a day after the report time. A timer on the shared pool drives
// it once a minute. One mutex guards everything, file work and logging included.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "brthelper/Logger.h"

struct StatisticsParam {
    int32_t id;
    std::string titleKey;
    std::string shortKey;
    std::string colour;
};

enum PeriodType { hourPeriod = 0, dayPeriod, weekPeriod, monthPeriod, quarterPeriod, halfYearPeriod, yearPeriod };
constexpr int kPeriodTypes = 7;

// Period type's bucket prefix: "hour_", "day_", ...
std::string_view BucketPrefix(int type);
// The start of the period after the one starting at t; t itself for an hour or an unknown type.
int64_t NextPeriodStart(int type, int64_t t);
// The start a bucket file's name gives for prefix, or none.
std::optional<int64_t> ParseBucketFileName(const std::filesystem::path& path, std::string_view prefix);

class Statistics {
public:
    using Clock = std::function<int64_t()>;
    using Counters = std::vector<uint64_t>;
    struct Bucket {
        int64_t start = 0;
        Counters counters;
        bool sent = false;
    };
    struct BucketRecord {
        int64_t start;
        Counters counters;
    };
    enum class DetailKind { hour, day, month };
    struct ReportInput {
        std::string subject;
        std::string title;
        std::string detailsCaption;
        std::string htmlDate;
        DetailKind kind = DetailKind::hour;
        Counters totals;
        std::vector<BucketRecord> details;
    };
    // Where file writes can be made to fail: tests run as root, so file modes stop nothing.
    enum class FileStep { bucketWrite, reportWrite, reportRename };
    using FileFault = std::function<std::error_code(FileStep, const std::filesystem::path&)>;

    // Without a clock the system's real-time clock is read.
    Statistics(boost::asio::any_io_executor executor, std::filesystem::path baseDirectory, Clock clock = {},
               FileFault fault = {});
    ~Statistics();
    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    bool addParam(int32_t id, std::string titleKey, std::string shortKey, std::string colour);
    void setLogger(brthelper::Logger* logger);
    void setProductName(std::string name);
    void setReportTime(std::string_view text);
    void setReportFrom(std::string from);
    void setReportTo(std::string to);
    void setSubjectPrefix(std::string prefix);
    void setServerDirectory(std::filesystem::path directory);
    void setReportPeriods(std::string_view text);
    void setLanguage(std::string code);
    void start();
    void stopReportTimer();
    bool count(int32_t id);

    // The minute's work, as the timer runs it (tests drive it with their clock).
    void processTime(int64_t now);
    void tick();

    std::filesystem::path statisticsDirectory() const { return baseDirectory_ / "stats"; }
    std::string language() const;
    std::string text(std::string_view key) const;
    std::string formatDate(int64_t t) const;
    std::string formatDayMonth(int64_t t) const;
    std::string formatMonthYear(int64_t t) const;
    std::string weekdayShort(int64_t t) const;
    std::string composeReportMail(const ReportInput& input) const;
    std::optional<Bucket> readBucketFile(const std::filesystem::path& path) const;

private:
    void processTimeLocked(int64_t now);
    bool writeBucketFile(const std::filesystem::path& path, int64_t start, const Counters& counters, bool sent);
    void computePeriodStarts(int64_t t);
    void saveCurrentHour();
    void closeHour(int64_t now, bool save = true);
    void rollHour(int64_t now, bool saveHour = true);
    void writeAggregateBucket(std::string_view source, std::string_view target, int64_t start, int64_t end);
    void buildMissingAggregates(int64_t now);
    void closeSavedHour(int64_t now);
    void restoreCounters(int64_t now);
    void armTickTimer();
    void loadLocaleTexts();
    void report(int level, const std::string& message);
    std::vector<std::pair<std::filesystem::path, std::string>> bucketFiles() const;

    // Reports.
    void addPending(int type, int64_t start, int64_t end);
    void queueUnsentReports(int64_t now);
    bool sendDueReports();
    bool markBucketSent(const std::filesystem::path& path);
    bool buildReport(int type, int64_t start, int64_t end);
    bool sendReport(int64_t start, int64_t end, std::string_view bucketPrefix, std::string_view detailPrefix,
                    const std::string& subject, const std::string& title, const std::string& caption,
                    const std::string& htmlDate, DetailKind kind);
    std::vector<BucketRecord> collectBuckets(std::string_view prefix, int64_t start, int64_t end) const;
    std::filesystem::path submitDirectory() const;
    bool publishReport(const std::filesystem::path& path, const std::string& text);
    void retire(int type, int64_t start, int64_t end);
    void deleteBuckets(const std::function<bool(std::string_view name)>& doomed);

    mutable std::mutex mutex_;
    boost::asio::any_io_executor executor_;
    std::filesystem::path baseDirectory_;
    Clock clock_;
    FileFault fault_;
    std::vector<StatisticsParam> params_;
    std::unordered_map<int32_t, std::size_t> paramIndex_;
    Counters counters_;
    std::array<int64_t, kPeriodTypes> periodStart_{};
    std::array<int64_t, kPeriodTypes> periodEnd_{};
    std::array<std::vector<std::pair<int64_t, int64_t>>, kPeriodTypes> pending_;
    // Periods whose mail went out in this run, so a bucket that will not take its sent mark
    // does not send the same report every minute.
    std::set<std::pair<int, int64_t>> published_;
    std::array<bool, kPeriodTypes> reportFlags_{};
    int reportMinutes_ = 0;
    int64_t lastReportDay_ = -1;
    std::string reportFrom_ = "MAILER-DAEMON";
    std::string reportTo_ = "postmaster";
    std::string subjectPrefix_;
    std::string language_ = "ru";
    std::filesystem::path serverDirectory_;
    std::string productName_;
    std::map<std::string, std::string, std::less<>> texts_;
    brthelper::Logger* logger_ = nullptr;
    bool started_ = false;

    // The timer's handler reaches this object only through here; the destructor clears it.
    struct TimerGuard {
        std::mutex mutex;
        Statistics* owner = nullptr;
    };
    std::shared_ptr<TimerGuard> timerGuard_ = std::make_shared<TimerGuard>();
    boost::asio::steady_timer timer_;
    bool waiting_ = false;
};

// The eight verdict classes, ids 1 to 8, in the order the reports show them.
void RegisterStatisticsParams(Statistics& statistics);
