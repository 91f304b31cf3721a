/*
 * Answers the mail server's requests by passing files to the scan service and turning each result
 * into a reply and a statistics count. init applies the settings, subscribes to later changes and
 * starts the service; until it succeeds, files are rejected without a scan. Scan results come back
 * through onScanResult, where a failed scan is answered as the failure policy says. Database
 * updates run asynchronously, and waitDatabaseUpdate blocks on a flag that the update's callback
 * sets. settingsMutex_ and updateMutex_ guard the two pieces of shared state.
 */
#include "VexHelper.h"

#include <cctype>
#include <filesystem>

#include "WordCompare.h"

namespace {

constexpr int32_t kClean = 1;
constexpr int32_t kError = 7;
constexpr int32_t kRejected = 8;

// Junk marks to their verdict class: none for Clean, then one id per mark count up to six.
int32_t ClassOfMarks(const std::string& marks) {
    for (const char c : marks) {
        if (c != 'X') {
            return 0;
        }
    }
    // The index is the number of marks: an empty text gives 1, "X" gives 2, and both "XX" and
    // "XXX" give 3. Seven marks or more, like any character other than X, give 0, which is not
    // counted.
    static constexpr int32_t kByCount[] = {kClean, 2, 3, 3, 4, 5, 6};
    return marks.size() < std::size(kByCount) ? kByCount[marks.size()] : 0;
}

}  // namespace

HelperSettings LoadHelperSettings(const Config& config) {
    HelperSettings settings;
    static constexpr std::pair<std::string_view, brthelper::Logger::LogLevel> kLevels[] = {
        {"trace", brthelper::Logger::trace}, {"debug", brthelper::Logger::debug},
        {"info", brthelper::Logger::info},   {"warning", brthelper::Logger::warning},
        {"error", brthelper::Logger::error}, {"fatal", brthelper::Logger::fatal}};
    const std::string level = config.getString("debug.log_level", "");
    // An unknown or missing word matches nothing and leaves the default level of HelperSettings in
    // place.
    for (const auto& [word, value] : kLevels) {
        if (SameWordIgnoringCase(level, word)) {
            settings.logLevel = value;
        }
    }
    if (std::string header = config.getString("main.error_header", ""); !header.empty()) {
        settings.errorHeader = std::move(header);
    }
    // Only "reject" and "error" are looked for; any other text, "pass" included, keeps the default
    // policy.
    const std::string policy = config.getString("main.failure_policy", "");
    if (SameWordIgnoringCase(policy, "reject")) {
        settings.failurePolicy = FailurePolicy::reject;
    } else if (SameWordIgnoringCase(policy, "error")) {
        settings.failurePolicy = FailurePolicy::error;
    }
    return settings;
}

brthelper::BRTFilter::Ok MakeHeaderActions(
    std::vector<std::pair<brthelper::BRTFilter::HeaderAction, std::string>> actions) {
    brthelper::BRTFilter::Ok ok;
    for (auto& [action, text] : actions) {
        // If an action appears twice, the first text stays, because try_emplace does not replace
        // an existing entry.
        ok.actions.try_emplace(action, std::move(text));
    }
    return ok;
}

VexHelper::VexHelper(std::istream& input, std::ostream& output, AntiSpamAPI& scanService, Config& config,
                     Statistics& statistics)
    : BRTFilter(input, output), scanService_(scanService), config_(config), statistics_(statistics) {
    statistics_.setLogger(this);
}

// The statistics object is only referenced here and must outlive the helper; clearing the logger
// keeps it from logging through a destroyed one.
VexHelper::~VexHelper() { statistics_.setLogger(nullptr); }

int VexHelper::interfaceVersion(int) { return 5; }

void VexHelper::onQuit() {
    log(trace, "About to quit");
    statistics_.stopReportTimer();
}

void VexHelper::countIf(int32_t id) {
    if (statisticsEnabled_.load()) {
        statistics_.count(id);
    }
}

void VexHelper::file(std::string_view path, Callback callback) {
    if (!initialized_) {
        countIf(kRejected);
        callback(Rejected{"Antispam helper is not yet initialized"});
        return;
    }
    // The callback captures this, so the helper must stay alive until its scans have reported.
    scanService_.scanFile(std::filesystem::path(path),
                          [this, reply = std::move(callback)](const AntiSpamAPI::ScanResult& result) {
                              onScanResult(result, reply);
                          });
}

void VexHelper::onScanResult(const AntiSpamAPI::ScanResult& result, const Callback& reply) {
    if (const auto* status = std::get_if<AntiSpamAPI::Status>(&result)) {
        // Marks without a class are left out of the statistics, but the message still gets its
        // header below.
        if (const int32_t id = ClassOfMarks(status->junkMarks); id != 0) {
            countIf(id);
        }
        reply(MakeHeaderActions({{HeaderAction::addHeader, status->headerText}}));
    } else if (const auto* error = std::get_if<AntiSpamAPI::Error>(&result)) {
        countIf(kError);
        applyFailurePolicy(error->message, reply);
    } else if (const auto* busy = std::get_if<AntiSpamAPI::Busy>(&result)) {
        countIf(kRejected);
        reply(Rejected{busy->message});
    }
}

void VexHelper::applyFailurePolicy(const std::string& message, const Callback& reply) {
    HelperSettings settings;
    {
        // The settings are copied so that the reply runs without the lock and cannot hold up a
        // configuration change.
        std::lock_guard lock(settingsMutex_);
        settings = settings_;
    }
    switch (settings.failurePolicy) {
    case FailurePolicy::reject: reply(Rejected{message}); return;
    case FailurePolicy::error: reply(Error{message}); return;
    case FailurePolicy::pass: break;
    default: log(warning, "Unexpected failure policy. Falling back to 'Pass'"); break;
    }
    // Under the pass policy the message goes through with the failure noted in a header: the
    // header text "E" and the message "timeout" give "E: timeout".
    reply(MakeHeaderActions({{HeaderAction::addHeader, settings.errorHeader + ": " + message}}));
}

void VexHelper::updateSettings(const Config& config) {
    log(trace, "Updating settings");
    std::lock_guard lock(settingsMutex_);
    // The whole set is rebuilt from the configuration, so a key that has been removed returns to
    // its default.
    settings_ = LoadHelperSettings(config);
    setLevel(settings_.logLevel);
    log(debug, "Settings updated");
}

void VexHelper::applyStatisticsSettings(const Config& config) {
    statisticsEnabled_ = config.getBool("stats.enabled", true);
    statistics_.setServerDirectory(config.getString("stats.brt_dir", ""));
    statistics_.setReportTime(config.getString("stats.report_time", "10:00"));
    statistics_.setReportFrom(config.getString("stats.report_email_from", "MAILER-DAEMON"));
    statistics_.setReportTo(config.getString("stats.report_email_to", "postmaster"));
    statistics_.setSubjectPrefix(config.getString("stats.report_subject_prefix", ""));
    statistics_.setReportPeriods(config.getString("stats.report_periods", "1d,1w,1m,1q,1hy,1y"));
    statistics_.setLanguage(config.getString("stats.language", "ru"));
    // The timer is started only after all the values above are set. This also runs on every
    // configuration change, so start() is called again while statistics stay enabled.
    if (statisticsEnabled_) {
        statistics_.start();
    } else {
        statistics_.stopReportTimer();
    }
}

bool VexHelper::init() {
    if (initialized_) {
        log(warning, "Initialization skipped (already initialized)");
        return true;
    }
    log(debug, "Initialization started");
    updateSettings(config_);
    applyStatisticsSettings(config_);
    log(debug, "Settings applied");
    config_.subscribe([this](const Config&) { log(trace, "Config changed"); });
    config_.subscribe([this](const Config& config) { updateSettings(config); });
    config_.subscribe([this](const Config& config) { applyStatisticsSettings(config); });
    log(debug, "Subscribed to config change");
    const bool ready = scanService_.init([this](brthelper::Logger::LogLevel level, std::string_view text) {
        // The text is passed as an argument, not as the format, so braces in it are printed as
        // they are.
        log(level, "{}", text);
    });
    if (!ready) {
        log(fatal, "Initialization failed");
        return false;
    }
    log(info, "Initialization completed");
    // Set last, so file() sends nothing to the scan service before its init has succeeded.
    initialized_ = true;
    return true;
}

void VexHelper::updateDatabases() {
    log(info, "Database update started");
    {
        std::lock_guard lock(updateMutex_);
        // Reset before the request is made: the callback may run before updateDatabase returns,
        // and a later reset would wipe out its result and leave the waiter blocked.
        updateDone_ = false;
    }
    scanService_.updateDatabase([this](bool success) {
        if (success) {
            log(info, "Database update completed");
        } else {
            log(error, "Database update failed");
        }
        {
            std::lock_guard lock(updateMutex_);
            updateDone_ = true;
            // Both values are set under one lock, so a waiter that sees the update done also reads
            // its own outcome.
            updateSucceeded_ = success;
        }
        updateCondition_.notify_all();
    });
}

bool VexHelper::waitDatabaseUpdate() {
    log(debug, "Waiting for database update to complete");
    std::unique_lock lock(updateMutex_);
    // The condition is tested before sleeping, so an update that has already finished returns at
    // once, and a spurious wake-up goes back to waiting. There is no time limit.
    updateCondition_.wait(lock, [this] { return updateDone_; });
    return updateSucceeded_;
}

std::string VexHelper::versionInfo() { return scanService_.versionInfo(); }
