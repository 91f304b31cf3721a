#pragma once

// The object behind an engine handle: the root service locator and trace manager, the settings
// the exports collect before initialisation, the updater, backup controller and proxy provider,
// and after VEX_InitializeInprocMode the in-process engine.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_parts.h"
#include "events.h"
#include "oem/helpers/service_locator/root_service_locator.h"
#include "proxy_provider.h"
#include "trace_mgr.h"
#include "updater/updater.h"
#include "vexsdk_trace_settings.h"

namespace vexsdk {

inline constexpr uint32_t kOptionCount = 16;
inline constexpr uint32_t kListCount = 8;
inline constexpr uint32_t kDefaultAsyncThreads = 16;

enum OptionId : uint32_t {
    kAntiPhishingOption = 4,
    kIpReputationOption = 5,
    kCloudOption = 6,
    kOlmtOption = 7,
    kReputationFilteringOption = 8,
    kProvideStatisticsOption = 13,
    kAntiSpamOption = 14
};

// "6.0.0.313".
std::string SdkVersionText();

// What the exports of the settings set; the in-process engine reads it once, when it is built.
struct EngineSettings {
    std::array<bool, kOptionCount> options{true, true, true, true, true, true, true, true,
                                           true, true, true, true, false, true, true, false};
    uint32_t timeout_ms = 6000;
    uint32_t pool_limit = 16777216;
    uint32_t async_threads = kDefaultAsyncThreads;
    // No default is given: 0 means no cloud cache.
    uint64_t cloud_cache_size = 0;
    uint32_t rf_message_ttl = 40;
    uint32_t rf_storage_size = 100;
    std::array<std::vector<std::string>, kListCount> lists;
    EventCallbackBlock event_callback;
};

class Engine final : public TraceSettingsObserver {
public:
    // Loads the root service locator (its file name is a seam for tests).
    explicit Engine(const char* services_library = oem::helpers::kServicesLibraryName);
    // Shuts down what Shutdown has not; failures go unreported here.
    ~Engine();

    void Create();
    void InitDirectories(const std::string& working_dir, const std::string& update_dir);
    void SetDatabasesBackup(const std::string& path);
    void SetBackupMode(bool on);
    void InitProxyProvider();
    void ApplyTraceSettings(const TraceSettings& settings);
    // Called on the reconfigurator's thread.
    void OnTraceSettingsChanged(const TraceSettings& settings) override;
    void InitializeInprocMode();
    bool IsInitialized() const { return inproc_ != nullptr; }
    InprocEngine& GetInprocEngine();
    // Under the bases lock and the engine mutex; 0 when the bases changed (they are then reloaded
    // into the in-process engine), 1 when there was nothing to update.
    int32_t Update(const std::string& source, bool from_vendor_servers);
    void AutoUpdate(uint32_t interval_ms, const std::string& source, bool from_vendor_servers);
    // 100-nanosecond ticks since 1970-01-01 UTC.
    int64_t GetDatabaseDate();
    // False when the list already holds the same bytes.
    bool AddToList(uint32_t type, const char* item);
    void SetProxySettings(const char* host, uint16_t port, const char* login, const char* password,
                          int32_t auth_type);
    // Withdraws the publications and takes everything down; failures throw.
    void Shutdown();

    // Borrowed: the locator keeps the tracer alive.
    oxa::ITracer* GetTracer() const;
    // Traces the exception being handled at level 300 and gives its framework code.
    oxa::result_t TraceCurrentException(const char* prefix) const noexcept;

    uint64_t handle() const { return handle_; }
    void set_handle(uint64_t handle) { handle_ = handle; }
    oxa::IServiceLocator* locator() const { return root_ ? root_->get() : nullptr; }
    EngineSettings& settings() { return settings_; }
    const EngineSettings& settings() const { return settings_; }
    const EventCallbackBlock& event_callback() const { return settings_.event_callback; }
    ProxySettings& proxy_settings() { return proxy_; }
    const std::string& update_dir() const { return update_dir_; }
    const std::string& backup_folder() const { return backup_folder_; }
    bool backup_on() const { return backup_on_; }
    BackupController* backup_controller() const { return backup_.get(); }
    Updater* updater() const { return updater_.get(); }
    TraceSettings current_trace_settings() const;

    // A test seam: called at the start of every Shutdown, which fails when it throws.
    using ShutdownHook = void (*)();
    static ShutdownHook SetShutdownHook(ShutdownHook hook);

private:
    void TraceEngineSettings() const;
    void TracePlatformInfo() const;

    uint64_t handle_ = 0;
    std::unique_ptr<oem::helpers::RootServiceLocator> root_;
    std::unique_ptr<TraceManager> trace_manager_;
    PlatformDescription platform_;
    std::unique_ptr<Reconfigurator> reconfigurator_;
    EngineSettings settings_;
    ProxySettings proxy_;
    // Guards the current trace settings and the hand-over of the in-process engine between the
    // exports and the reconfigurator's thread.
    mutable std::mutex trace_mutex_;
    TraceSettings current_trace_;
    std::unique_ptr<InprocEngine> inproc_;
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<BackupController> backup_;
    std::string working_dir_;
    std::string update_dir_;
    std::string backup_folder_;
    bool backup_on_ = false;
    bool published_ = false;
    std::recursive_mutex engine_mutex_;
};

// Shutdown, then destruction; the engine is gone even when Shutdown throws.
void DestroyEngineObject(std::unique_ptr<Engine> engine);

}  // namespace vexsdk
