#include "engine.h"

#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include "backup_controller.h"
#include "common/host_info.h"
#include "common/host_paths.h"
#include "common/service_maker.h"
#include "oem/helpers/qv_sdk/to_string.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"
#include "updater_environment.h"

namespace vexsdk {
namespace {

constexpr int64_t kTicks1601To1970 = 116444736000000000;

std::atomic<Engine::ShutdownHook> shutdown_hook{nullptr};

void TraceLine(oxa::ITracer* tracer, int32_t level, const std::string& text) {
    oxa::TraceRecord record(tracer, level);
    if (record.active()) oxa::TextFormatStream(record).WriteText(text.data(), text.size());
}

[[noreturn]] void Fail(oxa::result_t code, const char* description, int line) {
    throw oxa::ResultCodeException(__FILE__, line, code) << description;
}

const boost::regex& Ipv4Pattern() {
    static const boost::regex pattern(
        "^((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$", boost::regex::perl);
    return pattern;
}

const boost::regex& EmailPattern() {
    static const boost::regex pattern("^.+@.+$", boost::regex::perl);
    return pattern;
}

std::string Utf8(const oxa::u16string_t& text) {
    std::string out;
    const oxa::result_t rc = oxa::Utf16ToUtf8Converter::Convert(text.begin(), text.end(), out);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return out;
}

// A slash before each of the names unless the text is empty or already ends in one.
std::string AppendComponents(std::string path, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (!path.empty() && path.back() != '/') path += '/';
        path += name;
    }
    return path;
}

}  // namespace

std::string SdkVersionText() { return "6.0.0.313"; }

Engine::ShutdownHook Engine::SetShutdownHook(ShutdownHook hook) { return shutdown_hook.exchange(hook); }

Engine::Engine(const char* services_library)
    : root_(std::make_unique<oem::helpers::RootServiceLocator>(nullptr, services_library)) {}

Engine::~Engine() {
    if (!root_) return;
    try {
        Shutdown();
    } catch (...) {
        // The owner's Shutdown is where failures surface; here there is nobody to tell.
    }
}

oxa::ITracer* Engine::GetTracer() const {
    oxa::RefPtr<oxa::ITracer> tracer;
    const oxa::result_t rc = locator() ? oxa::GetService(locator(), tracer) : oxa::result::Unexpected;
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return tracer.get();
}

oxa::result_t Engine::TraceCurrentException(const char* prefix) const noexcept {
    oxa::ITracer* tracer = nullptr;
    try {
        tracer = GetTracer();
    } catch (...) {
    }
    return oxa::TraceCurrentException(tracer, oxa::trace_level::Error, prefix);
}

TraceSettings Engine::current_trace_settings() const {
    std::lock_guard lock(trace_mutex_);
    return current_trace_;
}

void Engine::Create() {
    // The reconfigurator holds the trace manager that ApplyTraceSettings replaces.
    reconfigurator_.reset();
    const std::string path = MakeAbsolutePath("vexlog.conf");
    TraceSettings settings;
    try {
        settings.LoadFile(locator(), path);
    } catch (const oxa::Exception&) {
        // What was read stays; everything else keeps its default.
    }
    ApplyTraceSettings(settings);
    oxa::ITracer* tracer = GetTracer();
    TraceLine(tracer, 100, "VEX SDK version: " + SdkVersionText());
    TracePlatformInfo();
    TraceEnvironment(locator());
    reconfigurator_ = std::make_unique<Reconfigurator>(locator(), trace_manager_.get(), this);
    reconfigurator_->Start(path);
}

void Engine::ApplyTraceSettings(const TraceSettings& settings) {
    auto manager = std::make_unique<TraceManager>(locator(), root_->library(), "", "vex_");
    manager->ApplySettings(settings);
    trace_manager_ = std::move(manager);
    std::lock_guard lock(trace_mutex_);
    current_trace_ = settings;
}

void Engine::OnTraceSettingsChanged(const TraceSettings& settings) {
    std::lock_guard lock(trace_mutex_);
    current_trace_ = settings;
    if (inproc_) inproc_->ApplyTraceSettings(settings);
}

void Engine::TracePlatformInfo() const {
    oxa::ITracer* tracer = GetTracer();
    TraceLine(tracer, 100, "Platform info: arch: '" + Utf8(platform_.arch) + "'");
    TraceLine(tracer, 100, "Platform info: sysarch: '" + Utf8(platform_.sysarch) + "'");
    TraceLine(tracer, 100, "Platform info: os: '" + Utf8(platform_.os) + "'");
}

void Engine::InitDirectories(const std::string& working_dir, const std::string& update_dir) {
    try {
        working_dir_ = working_dir;
        update_dir_ = update_dir;
        CreateDirectory(working_dir_);
        const std::string probe = JoinUpdaterPath(working_dir_, "_vexsdk");
        CreateDirectory(probe);
        boost::filesystem::remove(boost::filesystem::path(probe));

        oxa::RefPtr<UpdaterEnvironment> environment(new UpdaterEnvironment(locator(), update_dir_));
        const oxa::iid_t environment_ids[] = {IUpdaterEnvironment::iid};
        ServiceMaker maker(locator());
        const oxa::result_t rc =
            maker.Register({environment_ids, environment_ids + 1}, kUpdaterEnvironmentClassId, environment.get());
        if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
        published_ = true;

        updater_ = MakeUpdater(locator(), platform_, update_dir_, *this);
        oxa::ITracer* tracer = GetTracer();
        TraceLine(tracer, 100, "VEX SDK settings:  bases directory: " + update_dir_);
        TraceLine(tracer, 100, "VEX SDK settings:  working directory: " + working_dir_);
        SetDatabasesBackup(JoinUpdaterPath(update_dir_, "updater"));
        SetBackupMode(true);
        InitProxyProvider();
    } catch (const oxa::Exception& e) {
        oxa::TraceRecord record(GetTracer(), oxa::trace_level::Error);
        if (record.active()) oxa::TextFormatStream(record) << e.GetDescription();
        throw;
    }
}

void Engine::SetDatabasesBackup(const std::string& path) {
    if (path.empty()) {
        throw oxa::CheckFailedException(__FILE__, __LINE__, u"attempt to set empty backup path has failed");
    }
    const std::string folder = AppendComponents(path, {"vexsdk6", "backup"});
    CreateDirectory(folder);
    backup_folder_ = folder;
}

void Engine::SetBackupMode(bool on) {
    backup_on_ = on;
    if (updater_) updater_->SetBackupFlag(on);
    if (on) {
        auto controller = MakeBackupController(backup_folder_, ::getpid());
        backup_ = std::move(controller);
    } else {
        backup_.reset();
    }
}

void Engine::InitProxyProvider() {
    TraceLine(GetTracer(), 700, "Engine::InitProxyProvider()");
    oxa::RefPtr<EngineProxyProvider> provider(new EngineProxyProvider(*this));
    const oxa::iid_t ids[] = {ps::IProxySettingsProvider::iid};
    ServiceMaker maker(locator());
    const oxa::result_t rc = maker.Register({ids, ids + 1}, kProxyProviderClassId,
                                            static_cast<ps::IProxySettingsProvider*>(provider.get()));
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
}

void Engine::TraceEngineSettings() const {
    oxa::ITracer* tracer = GetTracer();
    for (uint32_t id = 0; id < kOptionCount; ++id) {
        TraceLine(tracer, 100,
                  std::string("VEX SDK settings:  option is ") + (settings_.options[id] ? " ON" : "OFF") + ": " +
                      qv_sdk::GetDetectionMethodName(id));
    }
    TraceLine(tracer, 100, "VEX SDK settings:  timeout: " + std::to_string(settings_.timeout_ms) + " ms");
    TraceLine(tracer, 100,
              "VEX SDK settings:  max async check thread count: " + std::to_string(settings_.async_threads));
    TraceLine(tracer, 100,
              "VEX SDK settings:  cloud cache size: " + std::to_string(settings_.cloud_cache_size) + " bytes");
    TraceLine(tracer, 100, "VEX SDK settings:  content reputation messageTTL: " +
                               std::to_string(settings_.rf_message_ttl) + " minute(s)");
    TraceLine(tracer, 100, "VEX SDK settings:  content reputation storageSize: " +
                               std::to_string(settings_.rf_storage_size) + " MB");
}

void Engine::InitializeInprocMode() {
    if (inproc_) Fail(oxa::result::AlreadyDone, "VEX SDK has already been initialized in inproc mode", __LINE__);
    TraceEngineSettings();
    auto inproc = MakeInprocEngine(locator(), platform_, *this, working_dir_, update_dir_);
    std::lock_guard lock(trace_mutex_);
    inproc_ = std::move(inproc);
    inproc_->ApplyTraceSettings(current_trace_);
}

InprocEngine& Engine::GetInprocEngine() {
    if (!inproc_) Fail(oxa::result::NotInitialized, "VEX SDK is not initialized in inproc mode", __LINE__);
    return *inproc_;
}

int32_t Engine::Update(const std::string& source, bool from_vendor_servers) {
    if (!updater_) Fail(oxa::result::NotInitialized, "VEX SDK is not initialized", __LINE__);
    BackupGuard guard(backup_folder_);
    guard.Lock();
    std::lock_guard lock(engine_mutex_);
    const int32_t result = updater_->Update(source, from_vendor_servers);
    TraceLine(GetTracer(), 700, std::string("Update result: ") + (result == 0 ? "has changes" : "no changes"));
    if (result == 0 && inproc_) inproc_->ReloadBases();
    return result;
}

void Engine::AutoUpdate(uint32_t interval_ms, const std::string& source, bool from_vendor_servers) {
    GetInprocEngine().StartAutoUpdate(handle_, settings_.event_callback, interval_ms, source, from_vendor_servers);
}

int64_t Engine::GetDatabaseDate() {
    if (!updater_) Fail(oxa::result::NotInitialized, "VEX SDK is not initialized", __LINE__);
    const int64_t ticks = updater_->ReadReleaseDate();
    if (ticks < INT64_MIN + kTicks1601To1970 || ticks - kTicks1601To1970 < -1) {
        throw oxa::datetime::TimeSystemError(__FILE__, __LINE__, oxa::result::InvalidArgument,
                                             "Invalid utc timestamp for posix platform");
    }
    return ticks - kTicks1601To1970;
}

bool Engine::AddToList(uint32_t type, const char* item) {
    if ((type == 2 || type == 3) && !boost::regex_match(item, Ipv4Pattern())) {
        Fail(oxa::result::InvalidArgument, "address is not IPv4", __LINE__);
    }
    if ((type == 4 || type == 5) && !boost::regex_match(item, EmailPattern())) {
        Fail(oxa::result::InvalidArgument, "address is not valid email address", __LINE__);
    }
    std::vector<std::string>& list = settings_.lists.at(type);
    for (const std::string& held : list) {
        if (held == item) return false;
    }
    list.emplace_back(item);
    return true;
}

void Engine::SetProxySettings(const char* host, uint16_t port, const char* login, const char* password,
                              int32_t auth_type) {
    proxy_.Set(host, port, login, password, auth_type);
}

void Engine::Shutdown() {
    if (const ShutdownHook hook = shutdown_hook.load()) hook();
    if (reconfigurator_) {
        reconfigurator_->Stop();
        reconfigurator_.reset();
    }
    if (inproc_) inproc_->Shutdown();
    {
        std::lock_guard lock(trace_mutex_);
        inproc_.reset();
    }
    if (backup_) backup_->Release();
    backup_.reset();
    if (updater_) updater_->Shutdown();
    updater_.reset();
    if (root_) {
        ServiceMaker maker(locator());
        maker.Unregister(kProxyProviderClassId);
        maker.Unregister(ps::IProxySettingsProvider::iid);
        if (published_) maker.Unregister(kUpdaterEnvironmentClassId);
        published_ = false;
    }
    trace_manager_.reset();
    root_.reset();
}

void DestroyEngineObject(std::unique_ptr<Engine> engine) {
    engine->Shutdown();
    engine.reset();
}

}  // namespace vexsdk
