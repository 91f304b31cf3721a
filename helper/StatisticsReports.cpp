/*
 * Turns finished periods into HTML mails and cleans up the bucket files behind them.
 * queueUnsentReports finds ended periods on disk that lack a sent mark and puts them in pending_.
 * sendDueReports then takes each one through buildReport, sendReport, composeReportMail and
 * publishReport, and marks its bucket as sent. Only when nothing is left pending does it let
 * retire delete the shorter buckets, because those supply the rows of longer reports. The sending
 * and cleanup methods change pending_ and published_ without locking, so their caller has to hold
 * mutex_.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>

#include "ReportMail.h"
#include "Statistics.h"
#include "TimeText.h"

namespace fs = std::filesystem;

namespace {

// A small mark of our own for the report's header row.
constexpr unsigned char kLogoPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x18, 0x08, 0x06, 0x00, 0x00, 0x00, 0xe0, 0x77, 0x3d,
    0xf8, 0x00, 0x00, 0x00, 0x64, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xd5, 0xb1, 0x0d, 0x00,
    0x20, 0x08, 0x04, 0x40, 0xc7, 0x71, 0x26, 0xa7, 0x73, 0x53, 0x8d, 0x9d, 0x51, 0x40, 0x81, 0x2f,
    0x28, 0xf8, 0x84, 0x86, 0xe6, 0xf2, 0xa1, 0xa0, 0x94, 0x4c, 0x98, 0x8c, 0x2d, 0xb5, 0x75, 0xf7,
    0x88, 0x00, 0x02, 0xb9, 0x80, 0xb5, 0x44, 0x22, 0x24, 0x40, 0x21, 0x56, 0x88, 0x05, 0x50, 0x88,
    0x08, 0x20, 0x90, 0x27, 0xc0, 0x41, 0x70, 0xc0, 0xda, 0x46, 0x05, 0x58, 0x10, 0x35, 0xa0, 0x45,
    0x4c, 0x80, 0xe6, 0x2e, 0x2e, 0xe0, 0xa7, 0x8d, 0x1b, 0x78, 0x21, 0x10, 0x40, 0x42, 0x60, 0x00,
    0x07, 0xc1, 0x81, 0x13, 0xc9, 0x07, 0x18, 0x27, 0x13, 0xf5, 0x47, 0x2d, 0x2b, 0xad, 0xac, 0x55,
    0x36, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82
};

// Indexed by tm_mon, which counts from 0, so January has to stay first.
constexpr const char* kMonthKeys[12] = {"MonthShortJan", "MonthShortFeb", "MonthShortMar", "MonthShortApr",
                                        "MonthShortMay", "MonthShortJun", "MonthShortJul", "MonthShortAug",
                                        "MonthShortSep", "MonthShortOct", "MonthShortNov", "MonthShortDec"};
// Indexed by tm_wday, where Sunday is 0, whatever day the weekly period starts on.
constexpr const char* kWeekdayKeys[7] = {"WeekdayShortSun", "WeekdayShortMon", "WeekdayShortTue", "WeekdayShortWed",
                                         "WeekdayShortThu", "WeekdayShortFri", "WeekdayShortSat"};

// Uses the process's local time zone, so labels follow the wall clock. localtime_r fills the
// caller's own struct instead of the static buffer that localtime shares between threads.
std::tm LocalTime(int64_t t) {
    const std::time_t time = static_cast<std::time_t>(t);
    std::tm broken{};
    localtime_r(&time, &broken);
    return broken;
}

uint64_t Sum(const Statistics::Counters& counters) {
    uint64_t sum = 0;
    for (const uint64_t value : counters) {
        sum += value;
    }
    return sum;
}

// The prefix carries its own underscore: "day_" and 1700000000 give "day_1700000000.dat".
// ParseBucketFileName has to be able to read the same form back, or queueing, collecting and
// deleting would miss the file.
std::string BucketName(std::string_view prefix, int64_t start) {
    return std::string(prefix) + std::to_string(start) + ".dat";
}

// What differs between the reports of the period types. The entries of kKinds must stay in the
// order of PeriodType, since buildReport picks one by the type's number.
struct ReportKind {
    const char* titleKey;
    const char* captionKey;
    bool captionColon;
    // The period type whose buckets supply the detail rows. It has to agree with kind, which sets
    // the row labels and the step sendReport uses to look for gaps.
    int detailType;
    Statistics::DetailKind kind;
};

// Indexed by period type; the hour has no report.
constexpr ReportKind kKinds[kPeriodTypes] = {
    {"", "", false, hourPeriod, Statistics::DetailKind::hour},
    {"DailySubject", "DetailsByHour", true, hourPeriod, Statistics::DetailKind::hour},
    {"WeeklySubject", "DetailsByDay", false, dayPeriod, Statistics::DetailKind::day},
    {"MonthlySubject", "DetailsByDay", false, dayPeriod, Statistics::DetailKind::day},
    {"QuarterlySubject", "DetailsByMonth", false, monthPeriod, Statistics::DetailKind::month},
    {"HalfYearSubject", "DetailsByMonth", false, monthPeriod, Statistics::DetailKind::month},
    {"AnnualSubject", "DetailsByMonth", false, monthPeriod, Statistics::DetailKind::month},
};

}  // namespace

std::string Statistics::formatDate(int64_t t) const {
    const std::tm broken = LocalTime(t);
    return std::to_string(broken.tm_mday) + " " + text(kMonthKeys[broken.tm_mon]) + " " +
           std::to_string(broken.tm_year + 1900);
}

std::string Statistics::formatDayMonth(int64_t t) const {
    const std::tm broken = LocalTime(t);
    return std::to_string(broken.tm_mday) + " " + text(kMonthKeys[broken.tm_mon]);
}

std::string Statistics::formatMonthYear(int64_t t) const {
    const std::tm broken = LocalTime(t);
    return text(kMonthKeys[broken.tm_mon]) + " " + std::to_string(broken.tm_year + 1900);
}

std::string Statistics::weekdayShort(int64_t t) const { return text(kWeekdayKeys[LocalTime(t).tm_wday]); }

// Builds the whole mail, headers and body, from the input and the registered classes without
// touching any file. Each detail record must hold at least one counter per registered class,
// because the rows index them by class position; input.totals may be shorter.
std::string Statistics::composeReportMail(const ReportInput& input) const {
    // Starts at 1 rather than 0 because the bar heights are divided by it, so a period with no
    // messages still gives a valid chart.
    uint64_t largest = 1;
    for (const uint64_t total : input.totals) {
        largest = std::max(largest, total);
    }
    std::string html = "<!doctype html>\n<html lang=\"" + language() +
                       "\">\n<head><meta charset=\"utf-8\"></head>\n"
                       "<body style=\"margin:0;padding:24px;background:#f1f3f5;color:#1e2633;"
                       "font-family:'Trebuchet MS','Segoe UI',sans-serif;\">\n"
                       "<table align=\"center\" width=\"920\" cellpadding=\"0\" cellspacing=\"0\" "
                       "style=\"max-width:920px;width:100%;background:#ffffff;border:1px solid #d9dde4;"
                       "border-radius:4px;\">\n"
                       "<tr><td style=\"padding:24px 28px;background:#f8f9fc;border-bottom:1px solid #d9dde4;\">\n"
                       "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr>\n"
                       "<td><img src=\"data:image/png;base64," +
                       Base64Encode(std::string_view(reinterpret_cast<const char*>(kLogoPng), sizeof kLogoPng), 0) +
                       "\" height=\"24\" style=\"display:block;\" alt=\"Brantor\"></td>\n"
                       "<td align=\"right\"><div style=\"font-size:22px;font-weight:700;letter-spacing:0.01em;\">" +
                       input.title + "</div>\n<div style=\"font-size:16px;color:#6d7788;\">" + input.htmlDate +
                       "</div></td>\n</tr></table>\n</td></tr>\n"
                       "<tr><td style=\"padding:20px 28px 24px;\">\n"
                       "<div style=\"border-bottom:1px solid #d9dde4;margin-bottom:26px;\">\n"
                       "<p style=\"font-size:20px;font-weight:700;\">" +
                       text("Submitted") + ": " + std::to_string(Sum(input.totals)) +
                       "</p>\n<table align=\"center\" cellpadding=\"4\"><tr>\n";
    for (std::size_t index = 0; index < params_.size(); ++index) {
        // A class with no entry in the totals is drawn as 0, so the chart keeps one column per
        // registered class.
        const uint64_t total = index < input.totals.size() ? input.totals[index] : 0;
        const auto& param = params_[index];
        // Bars are scaled to the largest class, which gets 130 pixels. With totals of 50 and 200
        // the heights are 50 * 130 / 200 = 32 and 130. The minimum height keeps a thin line
        // visible for a class at 0.
        html += "<td valign=\"bottom\" align=\"center\"><div title=\"" + text(param.titleKey) + ": " +
                std::to_string(total) + "\" style=\"height:" + std::to_string(total * 130 / largest) +
                "px;width:48px;min-height:1px;background:" + param.colour +
                ";border-radius:6px 6px 0 0;margin:0 auto;\"></div>\n"
                "<div style=\"font-size:15px;color:#6d7788;text-align:center;margin-top:8px;\">" +
                text(param.shortKey) + "<br><strong>" + std::to_string(total) + "</strong></div></td>\n";
    }
    html += "</tr></table>\n</div>\n<p style=\"font-size:20px;font-weight:700;\">" + input.detailsCaption +
            "</p>\n<table width=\"100%\" cellspacing=\"14\">\n";
    for (const auto& record : input.details) {
        std::string label;
        switch (input.kind) {
        case DetailKind::hour: {
            char hour[8];
            std::snprintf(hour, sizeof hour, "%02d:00", LocalTime(record.start).tm_hour);
            label = hour;
            break;
        }
        case DetailKind::day:
            label = formatDayMonth(record.start) +
                    "<br><small style=\"font-size:13px;font-weight:400;color:#aab0bc;\">" +
                    weekdayShort(record.start) + "</small>";
            break;
        case DetailKind::month: label = formatMonthYear(record.start); break;
        }
        const uint64_t rowTotal = Sum(record.counters);
        html += "<tr><td style=\"width:110px;color:#6d7788;font-weight:700;font-size:15px;vertical-align:bottom;"
                "white-space:nowrap;\">" +
                label + "</td>\n<td style=\"font-size:15px;padding-left:4px;\">\n"
                        "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr>"
                        "<td align=\"right\" style=\"font-size:13px;color:#6d7788;\">";
        for (std::size_t index = 0; index < params_.size(); ++index) {
            const auto& param = params_[index];
            html += "<span style=\"display:inline-block;\"><span title=\"" + text(param.titleKey) +
                    "\" style=\"display:inline-block;width:8px;height:8px;border-radius:2px;background:" +
                    param.colour + ";\"></span> " + text(param.shortKey) + " (" +
                    std::to_string(record.counters[index]) + ")</span> ";
        }
        html += "</td><td width=\"72\" style=\"width:72px;padding-left:8px;\"></td></tr>\n<tr><td>"
                "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"height:26px;background:#f1f1f1;"
                "border:1px solid #d8d8d8;border-collapse:collapse;\"><tr>";
        // An empty row gets one grey cell, which also keeps the division by rowTotal below away
        // from zero.
        if (rowTotal == 0) {
            html += "<td style=\"width:100%;background:#f1f1f1;\"></td>";
        } else {
            for (std::size_t index = 0; index < params_.size(); ++index) {
                const auto& param = params_[index];
                // The share in tenths of a percent, in whole numbers: 1 of 3 gives 333, written as
                // "33.3". Rounding down means the widths can add up to slightly less than 100, as
                // three equal shares do with 99.9.
                const uint64_t q = record.counters[index] * 1000 / rowTotal;
                html += "<td style=\"width:" + std::to_string(q / 10) + "." + std::to_string(q % 10) +
                        "%;background:" + param.colour + ";min-width:1px;\" title=\"" + text(param.titleKey) + ": " +
                        std::to_string(record.counters[index]) + "\"></td>";
            }
        }
        html += "</tr></table></td>\n<td width=\"72\" style=\"width:72px;white-space:nowrap;padding-left:8px;"
                "text-align:right;font-weight:700;color:#44506b;font-variant-numeric:tabular-nums;\">" +
                std::to_string(rowTotal) + "</td></tr></table>\n</td></tr>\n";
    }
    html += "</table>\n</td></tr>\n</table>\n</body>\n</html>\n";

    // The empty return path marks the mail as one that should not cause a bounce. The blank line
    // after the last header separates it from the body, which has to be base64 as that header
    // announces.
    return "Return-Path: <>\n" + FormatHeaderLine("From", reportFrom_) + FormatHeaderLine("To", reportTo_) +
           FormatHeaderLine("Subject", input.subject) +
           "MIME-Version: 1.0\nContent-Type: text/html; charset=\"utf-8\"\nContent-Transfer-Encoding: base64\n\n" +
           Base64Encode(html, 76);
}

// Queues the period from start up to but not including end. A period already in the list is not
// added twice, so queueing can be repeated without sending a report twice.
void Statistics::addPending(int type, int64_t start, int64_t end) {
    auto& list = pending_[type];
    const std::pair<int64_t, int64_t> period(start, end);
    if (std::find(list.begin(), list.end(), period) == list.end()) {
        list.push_back(period);
    }
}

// Rebuilds the queue from the bucket files, so reports that were still unsent when the program
// stopped are picked up again. The sent mark on disk is what counts here, not published_, which
// lasts only for this run.
void Statistics::queueUnsentReports(int64_t now) {
    std::error_code error;
    if (!fs::exists(statisticsDirectory(), error)) {
        return;
    }
    for (int type = dayPeriod; type < kPeriodTypes; ++type) {
        for (const auto& [path, name] : bucketFiles()) {
            const auto t = ParseBucketFileName(path, BucketPrefix(type));
            if (!t) {
                continue;
            }
            const int64_t end = NextPeriodStart(type, *t);
            const auto& list = pending_[type];
            // A period is over once now reaches its exclusive end; until then its counts can still
            // grow. The check for queued periods comes before the file is read and saves that
            // work.
            if (now < end || std::find(list.begin(), list.end(), std::pair(*t, end)) != list.end()) {
                continue;
            }
            const auto bucket = readBucketFile(path);
            // A bucket that can't be read counts as unsent, so its period is queued as well.
            if (!bucket || !bucket->sent) {
                addPending(type, *t, end);
            }
        }
    }
}

// Returns true only when no period is left pending and the cleanup has been run. On false, what
// remains in pending_ is tried again by the next call.
bool Statistics::sendDueReports() {
    for (int type = dayPeriod; type < kPeriodTypes; ++type) {
        // Collects the periods to retry and replaces the pending list after the loop, so the list
        // is not changed while it is being walked.
        std::vector<std::pair<int64_t, int64_t>> left;
        for (const auto& [start, end] : pending_[type]) {
            const auto key = std::pair(type, start);
            // Building and marking are separate steps that can fail separately. If the mail went
            // out but the mark could not be written, the next call finds the key in published_ and
            // retries only the mark. A type whose report is switched off skips the mail but is
            // still marked, so that its period does not hold up the cleanup.
            if (reportFlags_[type] && !published_.contains(key)) {
                if (!buildReport(type, start, end)) {
                    left.emplace_back(start, end);
                    continue;
                }
                published_.insert(key);
            }
            const fs::path bucket = statisticsDirectory() / BucketName(BucketPrefix(type), start);
            if (!markBucketSent(bucket)) {
                report(brthelper::Logger::error,
                       "Statistics: failed to mark report bucket as sent '" + bucket.string() + "'");
                left.emplace_back(start, end);
            }
        }
        pending_[type] = std::move(left);
    }
    // Any unsent report blocks the whole cleanup. Otherwise, retiring a finished week could delete
    // last month's day buckets while the monthly report that lists them is still waiting.
    for (int type = dayPeriod; type < kPeriodTypes; ++type) {
        if (!pending_[type].empty()) {
            return false;
        }
    }
    // The sent periods are read from disk, not taken from the loop above, so cleanup that an
    // earlier call or run left undone is included. They are gathered first because retire deletes
    // files of the kind being listed.
    std::array<std::vector<std::pair<int64_t, int64_t>>, kPeriodTypes> sent;
    for (const auto& [path, name] : bucketFiles()) {
        for (int type = dayPeriod; type < kPeriodTypes; ++type) {
            const auto t = ParseBucketFileName(path, BucketPrefix(type));
            if (!t) {
                continue;
            }
            if (const auto bucket = readBucketFile(path); bucket && bucket->sent) {
                sent[type].emplace_back(*t, NextPeriodStart(type, *t));
            }
        }
    }
    // Shorter periods go first, so a month is handled before its year deletes the month buckets.
    for (int type = dayPeriod; type < kPeriodTypes; ++type) {
        for (const auto& [start, end] : sent[type]) {
            retire(type, start, end);
        }
    }
    return true;
}

// Rewrites the bucket with the same start and counters and the mark set. One already marked
// succeeds without a write; one that can't be read gives false, which keeps its period pending in
// sendDueReports.
bool Statistics::markBucketSent(const fs::path& path) {
    const auto bucket = readBucketFile(path);
    if (!bucket) {
        return false;
    }
    return bucket->sent || writeBucketFile(path, bucket->start, bucket->counters, true);
}

// Deletes the bucket files whose name the predicate accepts and stops at the first failure,
// without telling the caller. What remains gets another try in a later sendDueReports pass, as
// long as the period's own bucket still carries its sent mark.
void Statistics::deleteBuckets(const std::function<bool(std::string_view name)>& doomed) {
    for (const auto& [path, name] : bucketFiles()) {
        if (!doomed(name)) {
            continue;
        }
        std::error_code error;
        if (!fs::remove(path, error) || error) {
            return;
        }
    }
}

// Deletes the shorter buckets that a sent period no longer needs, but keeps those that another
// report still has to read. Quarters and half-years delete nothing, since their month buckets are
// also the rows of the annual report. periodStart_ must hold the current periods, because it
// protects the running week and month.
void Statistics::retire(int type, int64_t start, int64_t end) {
    markBucketSent(statisticsDirectory() / BucketName(BucketPrefix(type), start));
    // True for a bucket that starts inside the period, end excluded, and also before the extra
    // limit. kAlways is the largest int64_t and so sets no extra limit.
    const auto within = [&](std::string_view name, std::string_view prefix, int64_t before) {
        const auto t = ParseBucketFileName(name, prefix);
        return t && *t >= start && *t < end && *t < before;
    };
    constexpr int64_t kAlways = std::numeric_limits<int64_t>::max();
    switch (type) {
    case dayPeriod: deleteBuckets([&](std::string_view name) { return within(name, "hour_", kAlways); }); break;
    case weekPeriod:
        // Days of the current month stay for the monthly report. For a week from 29 January to 5
        // February, retired in February, the buckets of 29 to 31 January go and those of 1 to 4
        // February stay until their month is retired.
        deleteBuckets([&](std::string_view name) { return within(name, "day_", periodStart_[monthPeriod]); });
        break;
    case monthPeriod:
        deleteBuckets([&](std::string_view name) {
            // Days of the running week stay for the weekly report. If the current week began on
            // the 26th, the month's days before the 26th go now, and the rest go when that week is
            // retired.
            if (within(name, "day_", periodStart_[weekPeriod])) {
                return true;
            }
            const auto week = ParseBucketFileName(name, "week_");
            // 604800 seconds are one week, so only weeks that ended by the month's end go. One
            // that crosses into the next month is removed with that month, which works because
            // there is no lower limit on the start.
            return week && *week + 604800 <= end;
        });
        break;
    case yearPeriod:
        deleteBuckets([&](std::string_view name) {
            return within(name, "month_", kAlways) || within(name, "quarter_", kAlways) ||
                   within(name, "halfyear_", kAlways);
        });
        // No longer period is built from a year, so its own bucket can go too.
        deleteBuckets([&](std::string_view name) { return name == BucketName("year_", start); });
        break;
    default: break;
    }
}

// Returns the readable buckets that start in the period, in whatever order bucketFiles lists them.
// Files that can't be read are left out; sendReport sorts the result and fills the gaps.
std::vector<Statistics::BucketRecord> Statistics::collectBuckets(std::string_view prefix, int64_t start,
                                                                 int64_t end) const {
    std::vector<BucketRecord> records;
    for (const auto& [path, name] : bucketFiles()) {
        const auto t = ParseBucketFileName(path, prefix);
        if (!t || *t < start || *t >= end) {
            continue;
        }
        if (auto bucket = readBucketFile(path)) {
            records.push_back({*t, std::move(bucket->counters)});
        }
    }
    return records;
}

bool Statistics::buildReport(int type, int64_t start, int64_t end) {
    const ReportKind& kind = kKinds[type];
    std::string caption = text(kind.captionKey);
    if (kind.captionColon) {
        caption += ":";
    }
    std::string subjectDate;
    std::string htmlDate;
    switch (type) {
    case dayPeriod: subjectDate = htmlDate = formatDate(start); break;
    case monthPeriod: subjectDate = htmlDate = formatMonthYear(start); break;
    case yearPeriod: subjectDate = htmlDate = std::to_string(LocalTime(start).tm_year + 1900); break;
    // Weeks, quarters and half-years are shown as a range. Since end is the first moment after the
    // period, one day is taken off: a week from the 3rd to the 10th reads as 3 to 9. The subject
    // uses a plain hyphen because an HTML entity would not be decoded in a mail header.
    default:
        subjectDate = formatDate(start) + " - " + formatDate(end - 86400);
        htmlDate = formatDate(start) + " &#8211; " + formatDate(end - 86400);
        break;
    }
    const std::string title = text(kind.titleKey);
    return sendReport(start, end, BucketPrefix(type), BucketPrefix(kind.detailType), title + ": " + subjectDate,
                      title, caption, htmlDate, kind.kind);
}

// Gathers the counts, writes the mail and publishes it. False means nothing was published, and
// sendDueReports then keeps the period pending.
bool Statistics::sendReport(int64_t start, int64_t end, std::string_view bucketPrefix, std::string_view detailPrefix,
                            const std::string& subject, const std::string& title, const std::string& caption,
                            const std::string& htmlDate, DetailKind kind) {
    ReportInput input;
    input.subject = subjectPrefix_ + subject;
    input.title = title;
    input.detailsCaption = caption;
    input.htmlDate = htmlDate;
    input.kind = kind;
    const auto totals = readBucketFile(statisticsDirectory() / BucketName(bucketPrefix, start));
    input.totals = Counters(params_.size(), 0);
    input.details = collectBuckets(detailPrefix, start, end);
    // Adds a row of zeros for each step that has no record starting exactly then, so a lost hour
    // shows as 0 instead of vanishing from the table. Months differ in length, so they step by
    // calendar instead of by seconds.
    for (int64_t t = start; t < end;) {
        if (std::none_of(input.details.begin(), input.details.end(),
                         [&](const BucketRecord& record) { return record.start == t; })) {
            input.details.push_back({t, Counters(params_.size(), 0)});
        }
        t = kind == DetailKind::hour ? t + 3600 : kind == DetailKind::day ? t + 86400 : AddMonths(t, 1);
    }
    // The added rows were appended at the end, so the list has to be put back in time order.
    std::sort(input.details.begin(), input.details.end(),
              [](const BucketRecord& a, const BucketRecord& b) { return a.start < b.start; });
    // The period's own bucket is preferred. If it is missing, unreadable or all zero, the totals
    // are summed from the detail rows: hours with 3 and 4 messages of a class give 7 for the day.
    if (totals && Sum(totals->counters) != 0) {
        input.totals = totals->counters;
    } else if (!input.details.empty()) {
        for (const auto& record : input.details) {
            for (std::size_t index = 0; index < input.totals.size(); ++index) {
                input.totals[index] += record.counters[index];
            }
        }
    }

    uint32_t random = 0;
    // std::random_device may throw when no random source is available. Catching it here turns that
    // into an ordinary failed report that can be retried.
    try {
        std::random_device source;
        random = source();
    } catch (const std::exception& failure) {
        report(brthelper::Logger::error, std::string("Statistics: failed to generate report filename: ") +
                                             failure.what());
        return false;
    }
    // Eight hex digits and the terminator; the padding keeps the length fixed, so 42 becomes
    // "0000002a". The number is drawn anew for each attempt, so a retry normally gets a different
    // file name.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", random);
    const std::string name = std::string(hex) + "_" + productName_ + "_" + std::string(bucketPrefix) +
                             std::to_string(start) + ".sub";
    return publishReport(submitDirectory() / name, composeReportMail(input));
}

// Without a configured server directory, the folder is a sibling of the base directory: a base of
// /srv/data leads to /srv/Submitted.
fs::path Statistics::submitDirectory() const {
    return serverDirectory_.empty() ? baseDirectory_.parent_path() / "Submitted" : serverDirectory_ / "Submitted";
}

// Writes the mail under a temporary name in the target folder, sets its mode, and only then
// renames it. Staying in one folder lets the rename put the complete file in place in one step, so
// the final name never shows a half-written mail or one with the wrong permissions.
bool Statistics::publishReport(const fs::path& path, const std::string& mail) {
    std::error_code error;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), error);
        if (error) {
            report(brthelper::Logger::error, "Statistics: failed to create report directory '" +
                                                 path.parent_path().string() + "': " + error.message());
            return false;
        }
    }
    const fs::path temp = path.string() + ".tmp";
    // Logs the message, removes the temporary file and returns false, so each later step can
    // return its result directly. The removal has its own error code, and its failure is not
    // reported.
    const auto fail = [&](const std::string& message) {
        report(brthelper::Logger::error, message);
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    };
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            report(brthelper::Logger::error, "Statistics: failed to open temp report file '" + temp.string() +
                                                 "': " + std::strerror(errno));
            return false;
        }
        out << mail;
        // Closing before the check matters: buffered data may reach the disk only now, so a full
        // disk may show up only in the stream state after this.
        out.close();
        const std::error_code injected = fault_ ? fault_(FileStep::reportWrite, temp) : std::error_code();
        if (!out || injected) {
            return fail("Statistics: failed to write temp report file '" + temp.string() + "'");
        }
    }
    // Read-only for others: a mail that leaves as the mailer daemon must not be rewritable by any
    // local user before the server takes it.
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace, error);
    if (error) {
        return fail("Statistics: failed to set report file permissions '" + temp.string() + "': " + error.message());
    }
    // An injected error takes the place of the rename, so tests go through the same failure path
    // as a real one.
    error = fault_ ? fault_(FileStep::reportRename, path) : std::error_code();
    if (!error) {
        fs::rename(temp, path, error);
    }
    if (error) {
        return fail("Statistics: failed to rename temp report file '" + temp.string() + "' to '" + path.string() +
                    "': " + error.message());
    }
    report(brthelper::Logger::trace,
           "Statistics: published report file from '" + temp.string() + "' to '" + path.string() + "'");
    return true;
}
