/*
 * Owns one engine handle and one scan pool, and decides when either may be replaced. init loads
 * the settings, subscribes to configuration changes, builds the engine and then starts monitoring.
 * A later change swaps the settings and, if the engine must be rebuilt, sets two flags that are
 * acted on at once or after an update or the running scans. Background tasks run on the host's
 * executor and are counted by tokens, so that shutdown and the destructor can wait for them.
 * Settings, pool, update queue and engine creation each have a mutex of their own.
 */
#include "VexAPI.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "SdkCodeNames.h"
#include "TimeText.h"

namespace {

constexpr const char* kSdkVersion = "6.0.0.313";
constexpr const char* kProductLabel = "VEX SDK";

// The pointer refers to the string's own buffer, so the string has to outlive the call that
// receives it. Empty text becomes null.
const char* TextOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

// Members are initialised in the order the class declares them: the strand is made from executor_
// and the timer from strand_, so those three declarations must keep their order.
VexAPI::VexAPI(Config& config, boost::asio::any_io_executor executor, VexServiceSeams seams)
    : config_(config),
      executor_(std::move(executor)),
      strand_(boost::asio::make_strand(executor_)),
      heartbeatTimer_(strand_),
      seams_(std::move(seams)) {
    settings_.setDefaults(*this, seams_.settings);
}

// The subscription is cleared first, so no configuration change can start new work during the
// teardown. Unlike shutdown, which lets the queued scans run, stop() drops those that have not
// begun, and join() waits only for the running ones. After a shutdown the pool and engine are
// already gone and these steps find nothing.
VexAPI::~VexAPI() {
    {
        std::lock_guard lock(subscription_->mutex);
        subscription_->service = nullptr;
    }
    stopServices();
    std::shared_ptr<boost::asio::thread_pool> pool;
    {
        std::lock_guard lock(poolMutex_);
        pool = std::move(scanPool_);
    }
    if (pool) {
        pool->stop();
        pool->join();
    }
    // The last scans may have queued a re-initialisation.
    waitForOwnWork();
    // Without a shutdown the engine would still call back into this object.
    if (const VexEngineHandle engine = engine_.exchange(0)) {
        VEX_DestroyEngine(engine);
    }
}

void VexAPI::write(int level, std::string_view text) {
    if (logSink_) {
        logSink_(static_cast<brthelper::Logger::LogLevel>(level), text);
    }
}

VexSettings VexAPI::settingsSnapshot() {
    // Callers get a copy, so a configuration change in the middle of their work cannot mix old and
    // new values.
    std::lock_guard lock(settingsMutex_);
    return settings_;
}

bool VexAPI::init(LogSink logSink) {
    logSink_ = std::move(logSink);
    log(debug, "SDK initialization started");
    {
        // Loaded before the lock is taken, so readers of the settings do not wait for the
        // configuration to be read.
        VexSettings loaded = LoadVexSettings(config_, *this, seams_.settings);
        std::lock_guard lock(settingsMutex_);
        settings_ = std::move(loaded);
    }
    log(debug, "SDK settings loaded");
    {
        std::lock_guard lock(subscription_->mutex);
        subscription_->service = this;
    }
    config_.subscribe([subscription = subscription_](const Config& changed) {
        std::lock_guard lock(subscription->mutex);
        if (subscription->service) {
            subscription->service->onConfigChanged(changed);
        }
    });
    log(debug, "SDK subscribed to config change");
    const bool result = initializeEngine();
    if (result) {
        startMonitoring(settingsSnapshot());
        log(debug, "SDK initialization completed");
    } else {
        log(fatal, "SDK initialization failed");
    }
    return result;
}

bool VexAPI::initializeEngine() {
    std::lock_guard lock(initializeMutex_);
    reinitializationPending_ = false;
    return initializeEngineLocked();
}

bool VexAPI::initializeEngineLocked() {
    log(debug, "SDK initialize internals started");
    // The flag is set only by a change that needs a new engine, so the first start destroys
    // nothing and a rebuild removes the old engine before creating its successor.
    if (initializing_) {
        VEX_DestroyEngine(engine_.load());
    }
    const VexSettings s = settingsSnapshot();
    VexEngineHandle created = 0;
    const std::string workPath = s.workPath.string();
    const std::string basesPath = s.basesPath.string();
    VexResultCode rc = VEX_CreateEngine(&created, 1, workPath.c_str(), basesPath.c_str());
    if (rc != VEX_S_OK) {
        log(fatal, "SDK engine creation failed {}", ResultCodeName(rc));
        return false;
    }
    // Stored before the remaining steps, so an engine whose setup fails further down can still be
    // found and destroyed. From here on a failed option is only logged; only a failed
    // VEX_InitializeInprocMode ends the start.
    engine_ = created;
    if ((rc = VEX_SetEventCallback(created, &VexAPI::onEngineEvent, this)) != VEX_S_OK) {
        log(error, "Set event callback failed {}", ResultCodeName(rc));
    }
    if ((rc = VEX_SetTimeout(created, static_cast<uint32_t>(s.scanTimeoutMs))) != VEX_S_OK) {
        log(error, "Can't set scan timeout {}", ResultCodeName(rc));
    }
    if (!s.proxyHost.empty()) {
        rc = VEX_SetProxySettings(created, s.proxyHost.c_str(), s.proxyPort, TextOrNull(s.proxyUser),
                                  TextOrNull(s.proxyPassword), VEX_PROXY_AUTH_BASIC);
        if (rc != VEX_S_OK) {
            log(error, "Can't set proxy settings {}", ResultCodeName(rc));
        }
    }
    if ((rc = VEX_DisableOption(created, VEX_OPTION_PROVIDE_STATISTICS)) != VEX_S_OK) {
        log(error, "Can't disable providing statistics {}", ResultCodeName(rc));
    }
    if (!s.useDnsHeuristic && (rc = VEX_DisableOption(created, VEX_OPTION_DNS_HEURISTIC)) != VEX_S_OK) {
        log(error, "Can't disable using DNS heuristic {}", ResultCodeName(rc));
    }
    if (!s.useIpReputation && (rc = VEX_DisableOption(created, VEX_OPTION_IP_REPUTATION)) != VEX_S_OK) {
        log(error, "Can't disable using IP reputation {}", ResultCodeName(rc));
    }
    if (!s.useCloud && (rc = VEX_DisableOption(created, VEX_OPTION_CLOUD)) != VEX_S_OK) {
        log(error, "Can't disable using cloud {}", ResultCodeName(rc));
    }
    if ((rc = VEX_InitializeInprocMode(created)) != VEX_S_OK) {
        log(fatal, "SDK initialize failed {}", ResultCodeName(rc));
        return false;
    }
    const std::string updatePath = s.updatePath.string();
    // The period is kept in milliseconds and passed in whole seconds: 90500 becomes 90. An empty
    // update path is passed as null.
    rc = VEX_AutoUpdate(created, static_cast<uint32_t>(s.updatePeriodMs / 1000), TextOrNull(updatePath),
                        s.customUpdateOnly ? 0 : 1);
    if (rc != VEX_S_OK) {
        log(error, "Set auto update period failed {}", ResultCodeName(rc));
    }
    // Cleared only here, after the engine has initialised. A rebuild that fails returns earlier
    // and leaves the flag set.
    initializing_ = false;
    replaceScanPool(s.threadsCount);
    log(trace, "Scan thread pool created: threads={}", s.threadsCount);
    log(trace, "SDK initialize internals completed");
    return true;
}

// A count of zero or less still gives one thread. It must not be called from a thread of the pool
// being replaced, because join() would then wait for its own caller.
void VexAPI::replaceScanPool(int32_t threads) {
    auto fresh = std::make_shared<boost::asio::thread_pool>(static_cast<std::size_t>(std::max(threads, 1)));
    std::shared_ptr<boost::asio::thread_pool> old;
    {
        std::lock_guard lock(poolMutex_);
        old = std::exchange(scanPool_, std::move(fresh));
    }
    // Outside the lock: what was queued on the old pool still runs, while new tasks already go
    // to the new one.
    if (old) {
        old->join();
    }
}

void VexAPI::post(std::function<void()> task) {
    // Held across the test and the post, so the pool cannot be swapped in between. A task that
    // gets in just before a swap is still run, since the old pool is joined, not stopped.
    std::lock_guard lock(poolMutex_);
    if (scanPool_) {
        boost::asio::post(*scanPool_, std::move(task));
    } else {
        // Only after a failed start, when the caller should not scan at all: the callback still runs.
        postBackground(std::move(task));
    }
}

VexAPI::WorkToken::WorkToken(std::shared_ptr<PendingWork> pending) : pending_(std::move(pending)) {
    // A moved-from token holds null and releases nothing, so each count taken is given back once.
    if (pending_) {
        std::lock_guard lock(pending_->mutex);
        ++pending_->count;
    }
}

VexAPI::WorkToken::~WorkToken() {
    if (pending_) {
        std::lock_guard lock(pending_->mutex);
        if (--pending_->count == 0) {
            pending_->done.notify_all();
        }
    }
}

void VexAPI::postBackground(std::function<void()> task) {
    // The token is taken here, not when the task starts, so a waiter also sees work that is still
    // queued.
    boost::asio::post(executor_, [work = holdWork(), task = std::move(task)] { task(); });
}

void VexAPI::waitForOwnWork() {
    std::unique_lock lock(pendingWork_->mutex);
    pendingWork_->done.wait(lock, [this] { return pendingWork_->count == 0; });
}

void VexAPI::onConfigChanged(const Config& config) {
    log(trace, "Updating SDK settings");
    VexSettings n = LoadVexSettings(config, *this, seams_.settings);
    bool threadsChanged;
    bool reinit;
    bool monitoringChanged;
    {
        std::lock_guard lock(settingsMutex_);
        const VexSettings& o = settings_;
        threadsChanged = o.threadsCount != n.threadsCount;
        reinit = o.needsReinitialization(n);
        monitoringChanged = o.monitoringType != n.monitoringType || o.heartbeatPath != n.heartbeatPath ||
                            o.socketPath != n.socketPath;
        settings_ = n;
    }
    if (threadsChanged) {
        const int32_t threads = settingsSnapshot().threadsCount;
        replaceScanPool(threads);
        log(debug, "Scan thread pool resized: threads={}", threads);
    }
    if (monitoringChanged) {
        startMonitoring(n);
    }
    if (!reinit) {
        log(debug, "SDK settings updated (no reinitialization required)");
        return;
    }
    // Both flags are set before the running work is checked, while the end of an update clears
    // updating_ before it reads them. Whichever side comes second therefore sees the other's
    // change, and a postponed rebuild is not lost. If both see it, the exchange in
    // runPostponedReinitialization lets one through.
    reinitializationPending_ = true;
    initializing_ = true;
    log(debug, "SDK reinitialization required");
    if (updating_ || activeTasks_ != 0) {
        log(debug, "SDK reinitialization postponed (updating={}, active={})", updating_ ? 1 : 0, activeTasks_.load());
        return;
    }
    log(debug, "SDK reinitialization started");
    runPostponedReinitialization(false);
}

void VexAPI::runPostponedReinitialization(bool fromTrigger) {
    if (fromTrigger && seams_.beforePostponedReinitialization) {
        seams_.beforePostponedReinitialization();
    }
    std::lock_guard lock(initializeMutex_);
    // The other trigger may have run it meanwhile; after a failed one only a new change retries.
    if (!reinitializationPending_.exchange(false) || !initializing_) {
        return;
    }
    initializeEngineLocked();
}

std::string VexAPI::versionInfo() {
    std::string v = std::string("version: ") + kSdkVersion;
    if (const auto date = databaseDateText()) {
        v += "; " + *date;
    }
    return std::string(kProductLabel) + ": " + v;
}

// The order matters: the scans are drained while the engine still exists, then the background
// work, and only then is the engine destroyed.
void VexAPI::shutdown() {
    stopServices();
    // Each pool is joined only by whoever took it out: a re-initialisation that the last scans
    // started replaces the pool while it is being joined here, and joins its old one.
    const auto takePool = [this] {
        std::lock_guard lock(poolMutex_);
        return std::move(scanPool_);
    };
    if (const auto pool = takePool()) {
        pool->join();
        log(debug, "Scan thread pool joined");
    }
    // A running update or re-initialisation still uses the engine.
    waitForOwnWork();
    // A rebuild that finished during the wait has put a fresh pool in place, which needs a join as
    // well.
    if (const auto pool = takePool()) {
        pool->join();
    }
    // The exchange leaves 0 behind, so the destructor does not destroy the same engine again.
    const VexResultCode rc = VEX_DestroyEngine(engine_.exchange(0));
    if (rc != VEX_S_OK) {
        log(error, "SDK engine destruction failed: {}", ResultCodeName(rc));
    }
}

void VexAPI::updateDatabase(UpdateCallback callback) {
    std::size_t queued;
    bool start;
    {
        // Taken with the queue, so two requests made while idle start one update, not two.
        std::lock_guard lock(updateMutex_);
        updateCallbacks_.push_back(std::move(callback));
        queued = updateCallbacks_.size();
        // Only the request that turns the flag from false to true starts an update. If A starts
        // one and B asks while it runs, B is only queued, and both callbacks get the result of A's
        // update.
        start = !updating_.exchange(true);
    }
    if (start) {
        postBackground([this] { runDatabaseUpdate(); });
    } else {
        log(trace, "Database update in progress: callback queued (count={})", queued);
    }
}

void VexAPI::runDatabaseUpdate() {
    const auto start = seams_.steadyNow();
    log(trace, "SDK database update started");
    const VexSettings s = settingsSnapshot();
    const std::string source = s.updatePath.string();
    const VexResultCode rc = VEX_Update(engine_.load(), source.c_str(), s.customUpdateOnly ? 0 : 1);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(seams_.steadyNow() - start);
    const std::string d = FormatDuration(elapsed.count());
    bool success = true;
    if (rc == VEX_S_OK) {
        log(trace, "SDK database update completed({})", d);
    } else if (rc == VEX_S_NOTHING_TO_UPDATE) {
        log(trace, "SDK database update completed. Nothing to update ({})", d);
    } else {
        log(debug, "SDK database update failed ({}) rc={} ({})", d, rc, ResultCodeName(rc));
        success = false;
    }
    reinitializeAfterUpdate(success);
}

void VexAPI::reinitializeAfterUpdate(bool success) {
    {
        // Clearing the flag and taking the queue under one lock means that a new request either
        // joins this batch or starts its own update. The callbacks run with the mutex held, so a
        // callback must not request another update itself.
        std::lock_guard lock(updateMutex_);
        updating_ = false;
        std::vector<UpdateCallback> callbacks = std::move(updateCallbacks_);
        updateCallbacks_.clear();
        for (auto& callback : callbacks) {
            callback(success);
        }
    }
    if (initializing_ && reinitializationPending_) {
        log(debug, "Reinitialization after database update");
        runPostponedReinitialization(true);
    }
}

// Static because the SDK takes a plain function pointer; userData is the object pointer that
// initializeEngineLocked registered.
void VexAPI::onEngineEvent(VexEngineHandle, VexEventHandle event, void* userData) {
    if (!userData) {
        return;
    }
    auto& self = *static_cast<VexAPI*>(userData);
    const VexEventSeverity severity = VEX_GetEventSeverity(event);
    const VexEventCode code = VEX_GetEventCode(event);
    const char* text = VEX_GetEventMessage(event);
    self.log(severity == VEX_EVENT_SEVERITY_ERROR ? error : debug, "Update event received {} ({})",
             EventCodeName(code), text ? text : "n/a");
    self.log(trace, "{}", self.versionInfo());
}

std::optional<std::string> VexAPI::databaseDateText() {
    int64_t date = 0;
    const VexResultCode rc = VEX_GetDatabaseDate(engine_.load(), &date);
    if (rc != VEX_S_OK) {
        log(error, "Failed to get database date: '{}'", ResultCodeName(rc));
        return std::nullopt;
    }
    const std::time_t time = static_cast<std::time_t>(date);
    std::tm local{};
    // localtime_r returns null when the year does not fit. Without a date, versionInfo gives the
    // version alone.
    if (!localtime_r(&time, &local)) {
        return std::nullopt;
    }
    // Month names in the "C" locale, whatever the environment says.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::put_time(&local, "%d %B %Y");
    if (text.str().empty()) {
        return std::nullopt;
    }
    return "last update: " + text.str();
}
