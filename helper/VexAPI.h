#pragma once

// The SDK's driver: creates and configures the engine in the one order the SDK accepts,
// re-initialises it when the configuration asks (at once, or after the running scans and the
// base update), runs the scans on a pool of its own, drives base updates, logs SDK events, and
// shows its state in a heartbeat file and on a monitoring socket.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "AntiSpamAPI.h"
#include "Config.h"
#include "VexSettings.h"
#include "vexsdk.h"

// What the service takes from the machine, replaceable so that no test waits for real time and
// parallel tests share no file.
struct VexServiceSeams {
    SettingsSeams settings = SettingsSeams::System();
    std::function<std::chrono::steady_clock::time_point()> steadyNow = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::system_clock::time_point()> wallNow = [] { return std::chrono::system_clock::now(); };
    std::chrono::milliseconds heartbeatPeriod{10000};
    // A monitoring client that sends nothing for this long is dropped unanswered.
    std::chrono::milliseconds monitoringReadDeadline{1000};
    // Called by both triggers of a postponed re-initialisation before they compete for it.
    std::function<void()> beforePostponedReinitialization;
};

class VexAPI : public AntiSpamAPI {
public:
    // The executor must run until the destructor has returned: shutdown and the destructor wait
    // there for what this object left on it.
    VexAPI(Config& config, boost::asio::any_io_executor executor, VexServiceSeams seams = {});
    ~VexAPI();
    VexAPI(const VexAPI&) = delete;
    VexAPI& operator=(const VexAPI&) = delete;

    void write(int level, std::string_view text) override;
    bool init(LogSink logSink) override;
    void scanFile(const std::filesystem::path& path, ScanCallback callback) override;
    void scanData(const std::vector<uint8_t>& data, ScanCallback callback) override;
    void updateDatabase(UpdateCallback callback) override;
    std::string versionInfo() override;
    void shutdown() override;

    // The status document for a wall-clock time in seconds.
    std::string buildStatusJson(int64_t timestamp);
    uint64_t activeTaskCount() const { return activeTasks_.load(); }

    static void onEngineEvent(VexEngineHandle engine, VexEventHandle event, void* userData);

private:
    using WorkEntry = std::pair<uint64_t, std::chrono::steady_clock::time_point>;
    struct MonitoringClient;

    VexSettings settingsSnapshot();
    bool initializeEngine();
    bool initializeEngineLocked();
    void onConfigChanged(const Config& config);
    // Runs a postponed re-initialisation unless another trigger already has.
    void runPostponedReinitialization(bool fromTrigger);
    void replaceScanPool(int32_t threads);
    void post(std::function<void()> task);

    bool admitTask(const ScanCallback& callback);
    void scanBytes(const char* data, std::size_t size, const ScanCallback& callback);
    void deliverScanResult(VexScanStatus status, VexCheckResultHandle result, const ScanCallback& callback);
    void reinitializeAfterLastTask();
    void beginThreadWork();
    void endThreadWork();

    void runDatabaseUpdate();
    void reinitializeAfterUpdate(bool success);
    std::optional<std::string> databaseDateText();

    void startMonitoring(const VexSettings& settings);
    void stopMonitoring();
    void stopServices();
    void writeHeartbeatFile(const std::filesystem::path& path);
    void startHeartbeat(const std::filesystem::path& path);
    void onHeartbeatTimer(const boost::system::error_code& error, const std::filesystem::path& path,
                          uint64_t generation);
    void openMonitoringSocket(const std::filesystem::path& path);
    void armMonitoringAccept();
    void acceptMonitoringClient(const boost::system::error_code& error,
                                std::shared_ptr<boost::asio::local::stream_protocol::socket> socket,
                                uint64_t generation);
    void serveMonitoringClient(std::shared_ptr<boost::asio::local::stream_protocol::socket> socket,
                               uint64_t generation);
    void finishMonitoringClient(const std::shared_ptr<MonitoringClient>& client);

    // Every task and handler this object leaves on the host's executor or its strand holds a
    // token, copied with it and released when it is destroyed, ran or not; shutdown and the
    // destructor wait until no token is left, so nothing runs on a freed object.
    struct PendingWork {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t count = 0;
    };
    class WorkToken {
    public:
        explicit WorkToken(std::shared_ptr<PendingWork> pending);
        WorkToken(const WorkToken& other) : WorkToken(other.pending_) {}
        WorkToken(WorkToken&& other) noexcept = default;
        WorkToken& operator=(const WorkToken&) = delete;
        WorkToken& operator=(WorkToken&&) = delete;
        ~WorkToken();

    private:
        std::shared_ptr<PendingWork> pending_;
    };
    WorkToken holdWork() { return WorkToken(pendingWork_); }
    void postBackground(std::function<void()> task);
    void waitForOwnWork();

    // The configuration cannot unsubscribe and may outlive this object: its callback reaches the
    // object only through here, and the destructor clears it, waiting for a change in progress.
    struct Subscription {
        std::mutex mutex;
        VexAPI* service = nullptr;
    };

    Config& config_;
    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::steady_timer heartbeatTimer_;
    VexServiceSeams seams_;
    LogSink logSink_;
    std::atomic<bool> updating_{false};
    std::vector<UpdateCallback> updateCallbacks_;
    std::mutex updateMutex_;
    VexSettings settings_;
    std::mutex settingsMutex_;
    std::atomic<uint64_t> activeTasks_{0};
    std::atomic<bool> initializing_{false};
    // Set with initializing_ by a change that needs a new engine; taken by whichever runs it.
    std::atomic<bool> reinitializationPending_{false};
    std::mutex initializeMutex_;
    std::mutex workMutex_;
    std::unordered_map<std::thread::id, WorkEntry> workingThreads_;
    uint64_t nextWorkId_ = 1;
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> monitorAcceptor_;
    std::filesystem::path monitorSocketPath_;
    // Counts monitoring stops on the strand, so handlers of an older start do nothing.
    uint64_t monitoringGeneration_ = 0;
    std::shared_ptr<MonitoringClient> monitorClient_;
    std::atomic<VexEngineHandle> engine_{0};
    std::mutex poolMutex_;
    std::shared_ptr<boost::asio::thread_pool> scanPool_;
    // Set on the strand by stopServices: a later configuration change starts no monitoring.
    bool monitoringStopped_ = false;
    std::shared_ptr<PendingWork> pendingWork_ = std::make_shared<PendingWork>();
    std::shared_ptr<Subscription> subscription_ = std::make_shared<Subscription>();
};
