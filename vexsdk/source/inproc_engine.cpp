/*
 * Builds, runs and takes down the scanning side of an engine. The constructor creates the parts in
 * order of dependency, as the options allow, and Shutdown removes users before what they use.
 * Synchronous scans go straight to scanner_, while asynchronous ones run as tasks on scan_pool_
 * and may stay on in the quarantine store. ReloadBases puts fresh bases under the scanner, and
 * AutoUpdateTask calls Engine::Update and reports the outcome as an event. The Engine is held by
 * reference and must outlive this object.
 */
#include "inproc_engine.h"

#include "backup_controller.h"
#include "engine.h"
#include "message.h"
#include "vexsdk.h"
#include "oem/helpers/qv_sdk/to_string.h"
#include "sdk/check_result.h"
#include "oem/helpers/qv_sdk/to_string.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"

#include <shared_mutex>

namespace vexsdk {
namespace {

constexpr uint32_t kDefaultAutoUpdatePeriodMs = 60000;
constexpr oxa::result_t kReloadFailed = static_cast<oxa::result_t>(0x80000069);

void CheckCreated(oxa::result_t rc, int line) {
    if (oxa::Failed(rc))
        throw oxa::CheckResultFailedException(__FILE__, line, rc);
}

std::string Utf8(const oxa::u16string_t& text) {
    return ToU8(text);
}

}  // namespace

LocalInprocEngine::LocalInprocEngine(oxa::IServiceLocator* locator, const PlatformDescription& platform,
                                     Engine& engine, const std::string& working_dir,
                                     const std::string& update_dir)
    : locator_(locator),
      packed_files_(locator, "bundleio"),
      platform_(platform),
      update_dir_(update_dir),
      auto_update_(locator),
      engine_(engine) {
    ServiceMaker maker(locator);
    const EngineSettings& settings = engine.settings();
    try {
        // The bases are restored before any part below is built from them. With backup switched
        // off or no controller, both the check and the starting state are skipped.
        if (BackupController* backup = engine.backup_on() ? engine.backup_controller() : nullptr) {
            if (backup->CheckOtherInstances()) {
                {
                    BackupGuard guard(engine.backup_folder());
                    guard.Lock();
                    if (Updater* updater = engine.updater())
                        updater->Rollback();
                }
                backup->RemoveDeadInstances();
            }
            backup->WriteState(static_cast<int32_t>(InstanceState::kStarting));
        }
        maker.CreateAndRegister(packed_files_.entry(), kPackedFileReaderClassId, {kPackedFileReaderIid},
                                kPackedFileReaderIid);

        // The switch exists even with the cloud option off, because it is registered as a service
        // and handed to the scanner either way; only its constructor argument differs.
        switch_.Reset(new DwcSwitch(locator, settings.options[kCloudOption]));
        const oxa::iid_t switch_ids[] = {IDwcSwitch::iid};
        CheckCreated(maker.Register({switch_ids, switch_ids + 1}, kDwcSwitchClassId, switch_.get()),
                     __LINE__);
        // IP reputation depends on both options: with cloud off, ip_reputation_ stays null even if
        // its own option is set.
        if (settings.options[kCloudOption]) {
            dwc_ = std::make_unique<DwcEngine>(
                locator, DwcSettings{update_dir, settings.cloud_cache_size, settings.timeout_ms}, switch_.get());
            cloud_ = dwc_.get();
            if (settings.options[kIpReputationOption])
                ip_reputation_ = IpReputation::Load(locator, settings);
        }

        // Both anti-phishing engines need the anti-spam option as well; with it off, the scanner
        // gets null for all three.
        if (settings.options[kAntiSpamOption]) {
            antispam_ = std::make_unique<AntispamEngine>(locator, working_dir, update_dir,
                                                         settings.options[kOlmtOption]);
            if (settings.options[kAntiPhishingOption]) {
                CheckCreated(DeterministicAPFactory::CreateEngine(locator, deterministic_, update_dir),
                             __LINE__);
                CheckCreated(HeuristicAPFactory::CreateEngine(locator, heuristic_, update_dir), __LINE__);
            }
        }
        // The scanner gets raw pointers to the anti-spam engine, the cloud engine and the switch,
        // and the address of the Engine's own settings, so all of them must outlive it.
        scanner_ = std::make_unique<Scanner>(locator, deterministic_, heuristic_, antispam_.get(), cloud_,
                                             switch_.get(), &settings);
        // Unless both options are on, store_ stays null and the cancel and wait methods skip their
        // store step.
        if (settings.options[kAntiSpamOption] && settings.options[kReputationFilteringOption]) {
            QuarantineSettings limits;
            limits.message_ttl_minutes = static_cast<int32_t>(settings.rf_message_ttl);
            limits.storage_limit_mib = settings.rf_storage_size;
            quarantine_ = std::make_unique<QuarantineStore>(locator, scanner_.get(), working_dir, std::move(limits));
            store_ = quarantine_.get();
        }
        scan_pool_ = std::make_unique<qv_sdk::ThreadPool>(
            locator, qv_sdk::ThreadPoolSettings{settings.pool_limit, settings.async_threads, 1000});
        SetDwcPermissions(settings.options[kProvideStatisticsOption]);
        if (BackupController* backup = engine.backup_controller()) {
            backup->WriteState(static_cast<int32_t>(InstanceState::kRunning));
        }
    } catch (const oxa::Exception& e) {
        TraceText(tracer(), 300, "Can't construct InprocEngine: " + Utf8(e.GetDescription()));
        // The destructor does not run for an object whose constructor throws, so the parts built
        // so far are taken down here, in Shutdown's order.
        Shutdown();
        throw;
    } catch (...) {
        TraceText(tracer(), 300, "Can't construct InprocEngine");
        Shutdown();
        throw;
    }
}

// After an explicit Shutdown the call here returns at once, as shut_down_ is already set. Standard
// exceptions are traced because one leaving a destructor would end the process.
LocalInprocEngine::~LocalInprocEngine() {
    try {
        Shutdown();
    } catch (const std::exception&) {
        oxa::TraceCurrentException(tracer_.GetTracer(locator_.get()), 300,
                                   "InprocEngine destructor failed: ");
    }
}

void LocalInprocEngine::ApplyTraceSettings(const TraceSettings& settings) {
    if (antispam_)
        antispam_->SetLogLevel(static_cast<uint32_t>(settings.level));
    if (scanner_) {
        if (settings.save_mimes.enabled) {
            scanner_->EnableMimeSaving(settings.save_mimes.folder);
        } else {
            scanner_->DisableMimeSaving();
        }
    }
}

void LocalInprocEngine::ScanMessage(Message& message, CheckResult& result) {
    oxa::ITracer* trace = tracer();
    const ScanMessageInfo info = message.MakeScanInfo(trace);
    TraceText(trace, 700, "Sync scan: scanning message, md5=" + info.md5);
    scanner_->Scan(info, result);
    qv_sdk::DumpScanResult(0, trace, result);
}

// Needs ip_reputation_, which is loaded only with the cloud and IP reputation options on. A
// timeout is reported inside the result rather than thrown. Probable spam gets the same status 0
// and rating 0 as a clean address, and an unlisted verdict leaves status and rating as they came.
void LocalInprocEngine::CheckIpReputation(const char* address, CheckResult& result) {
    const int32_t verdict = ip_reputation_->Query(address);
    result.method = "IP reputation";
    switch (verdict) {
        case kIpVerdictTimeout:
            result.status = 1;
            result.error = VEX_E_FAILED;
            break;
        case kIpVerdictSpam:
            result.AddServiceHeader("spam ip-address");
            result.status = 2;
            result.rating = 100;
            break;
        case kIpVerdictProbableSpam:
        case kIpVerdictClean:
            result.status = 0;
            result.rating = 0;
            break;
        default:
            break;
    }
    qv_sdk::DumpScanResult(0, tracer(), result);
}

uint64_t LocalInprocEngine::ScanMessageAsync(Engine& engine, Message& message, const ScanHandler& handler,
                                             oxa::RefPtr<oxa::IObject>& keep) {
    auto task = oxa::RefPtr<AsyncScanTask>::Adopt(
        new AsyncScanTask(locator_.get(), scanner_.get(), store_, &message, handler));
    // Set before Schedule: a scan that finishes at once on a pool thread then cannot drop the last
    // reference while the caller still holds its locks.
    keep = oxa::RefPtr<oxa::IObject>(static_cast<oxa::IRunnable*>(task.get()));
    return AsyncScanTask::Schedule(task.get(), engine, *scan_pool_);
}

void LocalInprocEngine::CancelAllAsyncScans(bool remove_files) {
    if (scan_pool_)
        scan_pool_->CancelAll();
    if (store_)
        store_->CancelAll(remove_files);
}

// The pool comes first because a task may leave its scan in the store when it ends; waiting on the
// store first could miss it.
void LocalInprocEngine::WaitAllAsyncScans() {
    if (scan_pool_)
        scan_pool_->WaitAll();
    if (store_)
        store_->WaitAll();
}

namespace {

// Whether the store holds the scan now, under the scan table's lock.
bool HeldByStore(uint64_t scan_id) {
    AsyncScanTable& table = AsyncScanTable::Instance();
    std::shared_lock lock(table.lock);
    try {
        table.entries.Get(scan_id);
        return true;
    } catch (const XInvalidHandle&) {
        return false;
    }
}

}  // namespace

// With a task, waits for the pool and then asks whether the scan is still listed, which means the
// store may hold it; with a null task, goes straight to the store.
void LocalInprocEngine::WaitAsyncScan(uint64_t scan_id, AsyncScanTask* task) {
    if (task != nullptr) {
        scan_pool_->WaitTask(reinterpret_cast<uint64_t>(static_cast<oxa::IRunnable*>(task)));
        if (!HeldByStore(scan_id))
            return;
    }
    if (store_)
        store_->Wait(scan_id);
}

void LocalInprocEngine::CancelAsyncScan(uint64_t scan_id, AsyncScanTask* task) {
    if (task != nullptr) {
        // The pool's key is the address of the IRunnable base, so the cast must come before the
        // conversion to an integer: a base's address can differ from the task's own.
        scan_pool_->CancelTask(reinterpret_cast<uint64_t>(static_cast<oxa::IRunnable*>(task)));
        if (!HeldByStore(scan_id))
            return;
    }
    if (store_)
        store_->Cancel(scan_id);
}

// Failures are traced and otherwise ignored, so they do not stop the engine from being built. The
// list is {2} without statistics and {2, 3} with them.
void LocalInprocEngine::SetDwcPermissions(bool statistics) {
    oxa::RefPtr<oxa::IObject> provider;
    if (oxa::Failed(locator_->GetInterface(dwc::kPermissionProviderIid, 0, provider.OutVoid())) || !provider) {
        TraceText(tracer(), 300, "failed to get IDwcPermissionProvider interface");
        return;
    }
    oxa::RefPtr<dwc::IDwcPermissionSettings> permissions;
    if (oxa::Failed(provider->QueryInterface(dwc::IDwcPermissionSettings::iid, permissions.OutVoid())) ||
        !permissions) {
        TraceText(tracer(), 300, "failed to query IDwcPermissionSettings interface");
        return;
    }
    oxa::vector_t<uint32_t> list;
    list.push_back(2);
    if (statistics)
        list.push_back(3);
    if (oxa::Failed(permissions->SetPermissions(list))) {
        TraceText(tracer(), 300, "failed to set DWC permissions");
        return;
    }
    TraceText(tracer(), 100,
              std::string("DWC permissions are set, statistics is ") + (statistics ? "enabled" : "disabled"));
}

// Each anti-phishing engine is built into a local and assigned only on success, so a failed
// creation leaves that member on its former engine. Parts that were never created stay absent. The
// scanner is switched last, and the cause of a failure goes only to the trace, since the caller
// gets one fixed code.
void LocalInprocEngine::ReloadBases() {
    try {
        if (antispam_)
            antispam_->Reload();
        if (deterministic_) {
            oxa::RefPtr<DeterministicAPEngine> fresh;
            CheckCreated(DeterministicAPFactory::CreateEngine(locator_.get(), fresh, update_dir_), __LINE__);
            deterministic_ = fresh;
        }
        if (heuristic_) {
            oxa::RefPtr<HeuristicAPEngine> fresh;
            CheckCreated(HeuristicAPFactory::CreateEngine(locator_.get(), fresh, update_dir_), __LINE__);
            heuristic_ = fresh;
        }
        // Scans started from now on use the new anti-phishing bases.
        if (scanner_)
            scanner_->ReplaceAntiPhishing(deterministic_, heuristic_);
    } catch (const std::exception& e) {
        std::string text = e.what();
        if (const auto* framework = dynamic_cast<const oxa::Exception*>(&e))
            text = Utf8(framework->GetDescription());
        TraceText(tracer(), 300, "failed to reload bases: " + text);
        throw oxa::ResultCodeException(__FILE__, __LINE__, kReloadFailed) << "reload failed";
    }
}

void LocalInprocEngine::StartAutoUpdate(uint64_t handle, const EventCallbackBlock& callback,
                                        uint32_t interval_ms, const std::string& source,
                                        bool from_vendor_servers) {
    // The old job is stopped first, so that the new task replaces it instead of running beside it.
    auto_update_.Stop();
    oxa::RefPtr<AutoUpdateTask> task(
        new AutoUpdateTask(locator_.get(), handle, callback, engine_, source, from_vendor_servers));
    auto_update_.Start(task.get(), interval_ms == 0 ? kDefaultAutoUpdatePeriodMs : interval_ms);
}

// The store goes before the scanner, whose pointer it was given, and the scanner before the
// anti-spam, anti-phishing and cloud parts. The constructor's failure path comes here too, so
// steps must cope with parts that were not built yet.
void LocalInprocEngine::Shutdown() {
    if (shut_down_)
        return;
    // Set before the work, so a Shutdown that throws halfway is not tried again by the destructor.
    shut_down_ = true;
    BackupController* backup = engine_.backup_controller();
    if (backup)
        backup->WriteState(static_cast<int32_t>(InstanceState::kStopped));
    auto_update_.Stop();
    // Running scans still use the scanner and the store: they end before either goes.
    CancelAllAsyncScans(false);
    if (scan_pool_)
        scan_pool_->WaitAll();
    store_ = nullptr;
    quarantine_.reset();
    scanner_.reset();
    std::unique_ptr<IpReputation> ip_reputation = std::move(ip_reputation_);
    ip_reputation.reset();
    ServiceMaker maker(locator_.get());
    maker.Unregister(kDwcSwitchClassId);
    std::unique_ptr<AntispamEngine> antispam = std::move(antispam_);
    antispam.reset();
    heuristic_.Reset();
    deterministic_.Reset();
    cloud_ = nullptr;
    // Without the cloud option dwc_ is null and the updater is left alone. Otherwise Init runs
    // only after the DWC engine has been destroyed.
    if (std::unique_ptr<DwcEngine> dwc = std::move(dwc_)) {
        dwc.reset();
        if (Updater* updater = engine_.updater())
            updater->Init();
    }
    switch_.Reset();
    maker.Unregister(kPackedFileReaderClassId);
    if (backup)
        backup->RemoveDeadInstances();
}

AutoUpdateTask::AutoUpdateTask(oxa::IServiceLocator* locator, uint64_t handle,
                               const EventCallbackBlock& callback, Engine& engine, std::string source,
                               bool from_vendor_servers)
    : locator_(locator),
      handle_(handle),
      callback_(callback),
      engine_(engine),
      source_(std::move(source)),
      from_vendor_servers_(from_vendor_servers) {}

// fetch_sub gives the count before the subtraction: a count of 2 leaves 1, and a count of 1 leaves
// 0, so the task deletes itself. The return uses the local value because references_ is gone by
// then.
uint32_t AutoUpdateTask::Release() {
    const uint32_t left = references_.fetch_sub(1) - 1;
    if (left == 0)
        delete this;
    return left;
}

oxa::result_t AutoUpdateTask::QueryInterface(oxa::iid_t id, void** out) {
    // An id of 0 is accepted as well as IRunnable's, and both give the same pointer, with a
    // reference the caller must release.
    if (id != 0 && id != oxa::IRunnable::iid)
        return oxa::result::InterfaceNotSupported;
    *out = static_cast<oxa::IRunnable*>(this);
    AddRef();
    return oxa::result::NoError;
}

// Runs one update and turns its outcome into one event: result 0 gives code 1, result 1 gives code
// 3 and a standard exception gives code 2, which EventSeverity rates 1, 1 and 2. Another result
// would keep the default event, code 0 with no text.
void AutoUpdateTask::Run() {
    oxa::ITracer* tracer = nullptr;
    try {
        tracer = oxa::GetTracer(locator_.get()).get();
    } catch (...) {
    }
    TraceText(tracer, 800, "started auto update task from source: \"" + source_ + "\"");
    EventRecord event;
    try {
        const int32_t result = engine_.Update(source_, from_vendor_servers_);
        if (result == 0) {
            event = {1, "Database is successfully updated"};
        } else if (result == 1) {
            event = {3, "There are no changes to the database"};
        }
    } catch (const oxa::ResultCodeException& e) {
        event = {2, Utf8(qv_sdk::GetUpdaterResultText(e.code))};
    } catch (const std::exception&) {
        oxa::TraceCurrentException(tracer, 300, "Auto update task error: ");
        event = {2, "There was an error while updating database, check logs for details"};
    }
    TraceText(tracer, 700,
              std::string("Auto update result: [") +
                  qv_sdk::GetEventCodeName(static_cast<uint32_t>(event.code)) + "] " + event.message);
    try {
        // FireUserEvent already swallows what the callback throws; this try catches failures to
        // register or withdraw the event, so that they do not leave Run.
        if (callback_.callback != nullptr)
            FireUserEvent(callback_, tracer, handle_, event);
    } catch (const std::exception&) {
        oxa::TraceCurrentException(tracer, 300, "Auto update task error: ");
    }
}

}  // namespace vexsdk
