/*
 * Counts events per parameter and keeps the totals in small text files, one per hour, day, week,
 * month, quarter, half year and year. count adds to the running hour, saved as current_hour.dat;
 * once an hour has passed, rollHour turns it into an hour file and sums finished periods from
 * shorter ones. After start, a one-minute timer does the same work through tick and also handles
 * reports. The setters, start, count and tick take mutex_, and the helpers they call expect it to
 * be held.
 */
#include "Statistics.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include "ReportMail.h"
#include "TimeText.h"

namespace fs = std::filesystem;

namespace {

// Indexed by period type, so the order must follow the period constants. The prefixes begin file
// names such as hour_1700000000.dat; a changed one would hide files already stored.
constexpr std::string_view kPrefixes[kPeriodTypes] = {"hour_", "day_", "week_", "month_", "quarter_", "halfyear_",
                                                      "year_"};
// What each aggregate is summed from.
constexpr int kSource[kPeriodTypes] = {hourPeriod, hourPeriod, dayPeriod, dayPeriod, monthPeriod, monthPeriod,
                                       monthPeriod};

int64_t PeriodStart(int type, int64_t t) {
    switch (type) {
    case hourPeriod: return HourStart(t);
    case dayPeriod: return DayStart(t);
    case weekPeriod: return WeekStart(t);
    case monthPeriod: return MonthStart(t);
    case quarterPeriod: return QuarterStart(t);
    case halfYearPeriod: return HalfYearStart(t);
    default: return YearStart(t);
    }
}

// Leading white space and a sign allowed, trailing text ignored; no digits or overflow fail.
template <class Number>
std::optional<Number> ParseNumber(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    if (negative && !std::numeric_limits<Number>::is_signed) {
        return std::nullopt;
    }
    const std::size_t digits = at;
    // Accumulated as a negative number for signed types, so the smallest value fits.
    Number value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const int digit = text[at] - '0';
        if constexpr (std::numeric_limits<Number>::is_signed) {
            // Tested before the multiplication because signed overflow is undefined. With a
            // minimum of -128 and value -12, digit 8 gives the limit (-128 + 8) / 10 = -12 and
            // passes, while digit 9 gives -11 and fails.
            if (value < (std::numeric_limits<Number>::min() + digit) / 10) {
                return std::nullopt;
            }
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<Number>::max() - digit) / 10) {
                return std::nullopt;
            }
            value = value * 10 + digit;
        }
    }
    if (at == digits) {
        return std::nullopt;
    }
    if constexpr (std::numeric_limits<Number>::is_signed) {
        if (!negative) {
            // The smallest value has no positive counterpart: "-9223372036854775808" parses as
            // int64_t, but the same digits without the sign do not.
            if (value == std::numeric_limits<Number>::min()) {
                return std::nullopt;
            }
            value = -value;
        }
    }
    return value;
}

int64_t SystemSeconds() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return ns.count() / 1000000000;
}

}  // namespace

std::string_view BucketPrefix(int type) { return type >= 0 && type < kPeriodTypes ? kPrefixes[type] : ""; }

// Expects t to be the start of a period. Days and weeks have a fixed length and longer periods go
// by calendar months. An hour comes back unchanged, so a loop must not use this to advance hours.
int64_t NextPeriodStart(int type, int64_t t) {
    switch (type) {
    case dayPeriod: return t + 86400;
    case weekPeriod: return t + 604800;
    case monthPeriod: return AddMonths(t, 1);
    case quarterPeriod: return AddMonths(t, 3);
    case halfYearPeriod: return AddMonths(t, 6);
    case yearPeriod: return AddMonths(t, 12);
    default: return t;
    }
}

std::optional<int64_t> ParseBucketFileName(const fs::path& path, std::string_view prefix) {
    const std::string name = path.filename().string();
    // The 4 is the length of ".dat", and at least one character must lie between prefix and
    // ending. hour_1700000000.dat with "hour_" gives 1700000000.
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".dat") != 0) {
        return std::nullopt;
    }
    return ParseNumber<int64_t>(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4));
}

Statistics::Statistics(boost::asio::any_io_executor executor, fs::path baseDirectory, Clock clock, FileFault fault)
    : executor_(std::move(executor)),
      baseDirectory_(std::move(baseDirectory)),
      clock_(clock ? std::move(clock) : Clock(SystemSeconds)),
      fault_(std::move(fault)),
      timer_(executor_) {
    reportFlags_.fill(true);
    timerGuard_->owner = this;
    loadLocaleTexts();
    computePeriodStarts(clock_());
}

// The timer handler holds the guard's mutex for its whole tick, so clearing owner under it waits
// for a running tick and makes later handlers do nothing. The guard is released before mutex_ is
// taken, as a tick takes mutex_ while holding the guard.
Statistics::~Statistics() {
    {
        std::lock_guard guard(timerGuard_->mutex);
        timerGuard_->owner = nullptr;
    }
    std::lock_guard lock(mutex_);
    started_ = false;
    timer_.cancel();
}

// The order of calls fixes the order of counters_ and of the numbers in the bucket files. A
// changed order would give stored counts to the wrong parameter, and a changed number of
// parameters makes stored files unreadable. Refused while started, for an empty title key and for
// an id already present.
bool Statistics::addParam(int32_t id, std::string titleKey, std::string shortKey, std::string colour) {
    std::lock_guard lock(mutex_);
    if (started_ || titleKey.empty() || paramIndex_.contains(id)) {
        return false;
    }
    paramIndex_[id] = params_.size();
    params_.push_back({id, std::move(titleKey), std::move(shortKey), std::move(colour)});
    counters_.push_back(0);
    return true;
}

void RegisterStatisticsParams(Statistics& statistics) {
    static const struct {
        int32_t id;
        const char* name;
        const char* colour;
    } kParams[] = {{1, "Clean", "#3c7524"}, {2, "NoSpam", "#5fa441"}, {3, "Low", "#87c56d"},
                   {4, "Medium", "#fa9c48"}, {5, "High", "#e60339"},  {6, "Spam", "#b6002b"},
                   {7, "Error", "#f2bd22"},  {8, "Rejected", "#c27ba0"}};
    for (const auto& param : kParams) {
        // The first entry gives the keys "StatsParamCleanTitle" and "StatsParamCleanShort".
        const std::string key = std::string("StatsParam") + param.name;
        statistics.addParam(param.id, key + "Title", key + "Short", param.colour);
    }
}

// Stores a plain pointer without owning it, so the logger must live as long as it is set here;
// null turns logging off.
void Statistics::setLogger(brthelper::Logger* logger) {
    std::lock_guard lock(mutex_);
    logger_ = logger;
}

void Statistics::setProductName(std::string name) {
    std::lock_guard lock(mutex_);
    productName_ = std::move(name);
}

void Statistics::setReportTime(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (const auto minutes = ParseReportTime(text)) {
        reportMinutes_ = *minutes;
    }
}

void Statistics::setReportFrom(std::string from) {
    std::lock_guard lock(mutex_);
    reportFrom_ = std::move(from);
}

void Statistics::setReportTo(std::string to) {
    std::lock_guard lock(mutex_);
    reportTo_ = std::move(to);
}

void Statistics::setSubjectPrefix(std::string prefix) {
    std::lock_guard lock(mutex_);
    subjectPrefix_ = std::move(prefix);
}

void Statistics::setServerDirectory(fs::path directory) {
    std::lock_guard lock(mutex_);
    if (!directory.empty()) {
        serverDirectory_ = std::move(directory);
    }
}

// Replaces the earlier selection instead of adding to it, and the hour flag stays set. " 1M,
// x,1hy" selects month and half year: white space and case do not matter, and unknown words are
// skipped.
void Statistics::setReportPeriods(std::string_view text) {
    std::lock_guard lock(mutex_);
    reportFlags_.fill(false);
    reportFlags_[hourPeriod] = true;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const std::size_t comma = std::min(text.find(',', begin), text.size());
        std::string token;
        for (const char c : text.substr(begin, comma - begin)) {
            if (!std::isspace(static_cast<unsigned char>(c))) {
                token += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        static const std::pair<std::string_view, int> kTokens[] = {{"1d", dayPeriod},      {"1w", weekPeriod},
                                                                   {"1m", monthPeriod},    {"1q", quarterPeriod},
                                                                   {"1hy", halfYearPeriod}, {"1y", yearPeriod}};
        for (const auto& [word, type] : kTokens) {
            if (token == word) {
                reportFlags_[type] = true;
            }
        }
        begin = comma + 1;
    }
}

void Statistics::setLanguage(std::string code) {
    std::lock_guard lock(mutex_);
    if (!code.empty() && code != language_) {
        language_ = std::move(code);
        loadLocaleTexts();
    }
}

void Statistics::loadLocaleTexts() {
    texts_.clear();
    if (!language_.empty()) {
        for (auto& [key, value] : ReadLocaleTexts(baseDirectory_ / "locales" / ("lang_" + language_))) {
            texts_.emplace(key, std::move(value));
        }
    }
}

std::string Statistics::language() const { return language_.empty() ? "ru" : language_; }

// A key without a text is returned itself, so the reader sees the key rather than nothing.
std::string Statistics::text(std::string_view key) const {
    const auto found = texts_.find(key);
    return found == texts_.end() ? std::string(key) : found->second;
}

void Statistics::start() {
    std::lock_guard lock(mutex_);
    if (started_ || params_.empty()) {
        return;
    }
    started_ = true;
    const int64_t now = clock_();
    // Must run before restoreCounters, which overwrites current_hour.dat with zeros when it holds
    // an earlier hour; the counts saved there would be lost.
    closeSavedHour(now);
    restoreCounters(now);
    processTimeLocked(now);
    armTickTimer();
}

void Statistics::stopReportTimer() {
    std::lock_guard lock(mutex_);
    if (started_) {
        started_ = false;
        if (waiting_) {
            timer_.cancel();
            waiting_ = false;
        }
    }
}

bool Statistics::count(int32_t id) {
    std::lock_guard lock(mutex_);
    const auto found = paramIndex_.find(id);
    if (found == paramIndex_.end()) {
        return false;
    }
    // The count saves the running hour itself: one file write per message, not two.
    rollHour(clock_(), false);
    // Follows rollHour, so an event after the full hour is counted in the new hour and not in the
    // one just closed.
    ++counters_[found->second];
    saveCurrentHour();
    return true;
}

void Statistics::processTime(int64_t now) {
    std::lock_guard lock(mutex_);
    processTimeLocked(now);
}

void Statistics::processTimeLocked(int64_t now) {
    rollHour(now);
    buildMissingAggregates(now);
    const int64_t today = DayStart(now);
    // reportMinutes_ counts from the start of the day: 540 means today + 32400 seconds. Before
    // that moment reports are queued, but sendDueReports is not called.
    if (now < today + static_cast<int64_t>(reportMinutes_) * 60) {
        queueUnsentReports(now);
        return;
    }
    const int64_t lastReportDay = lastReportDay_;
    queueUnsentReports(now);
    // The day is marked only when sendDueReports returns true; otherwise the next pass tries
    // again.
    if (today != lastReportDay && sendDueReports()) {
        lastReportDay_ = today;
    }
}

void Statistics::tick() {
    std::lock_guard lock(mutex_);
    // This wait has ended, so armTickTimer has nothing to cancel. started_ is checked under the
    // lock because stopReportTimer may have run after the timer expired.
    waiting_ = false;
    if (!started_) {
        return;
    }
    processTimeLocked(clock_());
    armTickTimer();
}

void Statistics::armTickTimer() {
    if (waiting_) {
        timer_.cancel();
    }
    timer_.expires_after(std::chrono::seconds(60));
    waiting_ = true;
    // The handler captures the guard instead of this and reaches the object only through owner,
    // with the guard's mutex held. A cancelled wait arrives with an error and does nothing.
    timer_.async_wait([guard = timerGuard_](const boost::system::error_code& error) {
        if (error) {
            return;
        }
        std::lock_guard lock(guard->mutex);
        if (guard->owner != nullptr) {
            guard->owner->tick();
        }
    });
}

void Statistics::report(int level, const std::string& message) {
    if (logger_ != nullptr) {
        // Passed as an argument rather than as the format, so braces in a path stay plain text.
        logger_->log(level, "{}", message);
    }
}

// The first line holds the start, one counter per parameter and an optional "s". With two
// parameters "1700000000;5;7;s" gives counters 5 and 7 and sent = true. One bad number rejects the
// whole file, so a Bucket has exactly one counter per parameter, which writeAggregateBucket relies
// on when it indexes.
std::optional<Statistics::Bucket> Statistics::readBucketFile(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty()) {
        return std::nullopt;
    }
    std::vector<std::string_view> tokens;
    const std::string_view view(line);
    std::size_t begin = 0;
    while (true) {
        const std::size_t semicolon = view.find(';', begin);
        tokens.push_back(view.substr(begin, semicolon == std::string_view::npos ? std::string_view::npos
                                                                                 : semicolon - begin));
        if (semicolon == std::string_view::npos) {
            break;
        }
        begin = semicolon + 1;
    }
    const std::size_t n = params_.size();
    if (tokens.size() != n + 1 && tokens.size() != n + 2) {
        return std::nullopt;
    }
    Bucket bucket;
    const auto start = ParseNumber<int64_t>(tokens[0]);
    if (!start) {
        return std::nullopt;
    }
    bucket.start = *start;
    if (tokens.back() == "s") {
        bucket.sent = true;
        tokens.pop_back();
    }
    // Checked again without the mark: with two parameters, "1700000000;5;s" has an allowed three
    // tokens but is one counter short. Four tokens that do not end in "s" fail here too.
    if (tokens.size() != n + 1) {
        return std::nullopt;
    }
    for (std::size_t index = 1; index < tokens.size(); ++index) {
        const auto value = ParseNumber<uint64_t>(tokens[index]);
        if (!value) {
            return std::nullopt;
        }
        bucket.counters.push_back(*value);
    }
    return bucket;
}

bool Statistics::writeBucketFile(const fs::path& path, int64_t start, const Counters& counters, bool sent) {
    if (path.has_parent_path()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) {
            report(brthelper::Logger::error, "Statistics: failed to create statistics directory '" +
                                                 path.parent_path().string() + "': " + error.message());
            return false;
        }
    }
    std::string line = std::to_string(start);
    for (const uint64_t value : counters) {
        line += ';' + std::to_string(value);
    }
    if (sent) {
        line += ";s";
    }
    // An error supplied by fault_ is handled like a failed open, and the bucket file is not
    // touched.
    std::error_code injected = fault_ ? fault_(FileStep::bucketWrite, path) : std::error_code();
    std::ofstream out;
    if (!injected) {
        out.open(path, std::ios::binary | std::ios::trunc);
    }
    if (injected || !out) {
        const std::string reason = injected ? injected.message() : std::strerror(errno);
        report(brthelper::Logger::error, "Statistics: failed to open bucket file '" + path.string() + "': " + reason);
        return false;
    }
    out << line;
    // Closing flushes the buffer, so a full disk may show only now; the stream is therefore tested
    // afterwards.
    out.close();
    if (!out) {
        report(brthelper::Logger::error, "Statistics: failed to write bucket file '" + path.string() + "'");
        return false;
    }
    return true;
}

// Returns a finished list, so callers can write files into the directory while going through it.
// The order is unspecified, and a missing directory gives an empty list.
std::vector<std::pair<fs::path, std::string>> Statistics::bucketFiles() const {
    std::vector<std::pair<fs::path, std::string>> files;
    std::error_code error;
    fs::directory_iterator entries(statisticsDirectory(), error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code typeError;
        if (entries->is_regular_file(typeError)) {
            files.emplace_back(entries->path(), entries->path().filename().string());
        }
    }
    return files;
}

void Statistics::computePeriodStarts(int64_t t) {
    for (int type = 0; type < kPeriodTypes; ++type) {
        periodStart_[type] = PeriodStart(type, t);
    }
    // Set apart because NextPeriodStart leaves hours unchanged. An end is exclusive: it is the
    // start of the next period.
    periodEnd_[hourPeriod] = periodStart_[hourPeriod] + 3600;
    for (int type = dayPeriod; type < kPeriodTypes; ++type) {
        periodEnd_[type] = NextPeriodStart(type, periodStart_[type]);
    }
}

// The start saved with the counts tells closeSavedHour and restoreCounters which hour they belong
// to.
void Statistics::saveCurrentHour() {
    writeBucketFile(statisticsDirectory() / "current_hour.dat", periodStart_[hourPeriod], counters_, false);
}

// Writes a file for each hour that has passed, idle ones included. With the 10:00 hour open and
// now at 12:30, hour 10 gets the counts, hour 11 gets zeros and 12:00 becomes the open hour. With
// save false, the caller has to save the running hour.
void Statistics::closeHour(int64_t now, bool save) {
    if (now >= periodEnd_[hourPeriod]) {
        do {
            writeBucketFile(statisticsDirectory() / ("hour_" + std::to_string(periodStart_[hourPeriod]) + ".dat"),
                            periodStart_[hourPeriod], counters_, false);
            std::fill(counters_.begin(), counters_.end(), 0);
            periodStart_[hourPeriod] = periodEnd_[hourPeriod];
            periodEnd_[hourPeriod] += 3600;
        } while (periodEnd_[hourPeriod] <= now);
    }
    if (save) {
        saveCurrentHour();
    }
}

// Hours are closed first because days are summed from hour files. The types then run upwards,
// since weeks and months read day files and longer periods read month files; in another order a
// sum would miss its last part.
void Statistics::rollHour(int64_t now, bool saveHour) {
    closeHour(now, saveHour);
    for (int type = dayPeriod; type < kPeriodTypes; ++type) {
        while (periodEnd_[type] <= now) {
            writeAggregateBucket(kPrefixes[kSource[type]], kPrefixes[type], periodStart_[type], periodEnd_[type]);
            addPending(type, periodStart_[type], periodEnd_[type]);
            periodStart_[type] = periodEnd_[type];
            periodEnd_[type] = NextPeriodStart(type, periodStart_[type]);
        }
    }
}

// Sums the source files whose start lies from start up to, but not including, end. Unreadable
// files add nothing, and a period without sources still gets a file of zeros.
void Statistics::writeAggregateBucket(std::string_view source, std::string_view target, int64_t start, int64_t end) {
    Counters sums(params_.size(), 0);
    for (const auto& [path, name] : bucketFiles()) {
        const auto t = ParseBucketFileName(path, source);
        if (!t || *t < start || *t >= end) {
            continue;
        }
        if (const auto bucket = readBucketFile(path)) {
            for (std::size_t index = 0; index < sums.size(); ++index) {
                sums[index] += bucket->counters[index];
            }
        }
    }
    writeBucketFile(statisticsDirectory() / (std::string(target) + std::to_string(start) + ".dat"), start, sums,
                    false);
}

// Fills gaps: a finished period that has source files but no file of its own gets one, and
// existing files stay as they are. The directory is listed anew for each type, so a day written
// here can feed its week and month in the same call.
void Statistics::buildMissingAggregates(int64_t now) {
    std::error_code error;
    if (!fs::exists(statisticsDirectory(), error)) {
        return;
    }
    for (int type = dayPeriod; type < kPeriodTypes; ++type) {
        // Many sources share one target, such as the hour files of a day, so a set keeps each
        // start once.
        std::set<int64_t> starts;
        for (const auto& [path, name] : bucketFiles()) {
            const auto t = ParseBucketFileName(path, kPrefixes[kSource[type]]);
            if (!t) {
                continue;
            }
            const int64_t s = PeriodStart(type, *t);
            std::error_code existsError;
            if (now >= NextPeriodStart(type, s) &&
                !fs::exists(statisticsDirectory() / (std::string(kPrefixes[type]) + std::to_string(s) + ".dat"),
                            existsError)) {
                starts.insert(s);
            }
        }
        for (const int64_t s : starts) {
            writeAggregateBucket(kPrefixes[kSource[type]], kPrefixes[type], s, NextPeriodStart(type, s));
        }
    }
}

// Finishes an hour left over from an earlier run. Moving the period bounds back to its start lets
// rollHour catch up as if the program had kept running: saved in the 22:00 hour and started at
// 08:10, it writes hours 22 to 7 and the day that ended at midnight.
void Statistics::closeSavedHour(int64_t now) {
    const auto saved = readBucketFile(statisticsDirectory() / "current_hour.dat");
    if (saved && saved->start < HourStart(now)) {
        computePeriodStarts(saved->start);
        counters_ = saved->counters;
        rollHour(now);
        computePeriodStarts(now);
    }
}

// Carries on with the saved counts when they belong to the running hour, as after a quick restart.
// Otherwise it begins at zero and saves at once, so the file matches the new hour.
void Statistics::restoreCounters(int64_t now) {
    const auto saved = readBucketFile(statisticsDirectory() / "current_hour.dat");
    if (saved && saved->start == HourStart(now)) {
        counters_ = saved->counters;
    } else {
        std::fill(counters_.begin(), counters_.end(), 0);
        saveCurrentHour();
    }
}
