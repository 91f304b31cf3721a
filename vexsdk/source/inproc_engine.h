/*
 * Holds the engines that scanning uses behind the InprocEngine interface and declares the job that
 * carries out the periodic update. The antispam, cloud, reputation and scanner pointers start
 * empty, so their getters return null until the part is built. Members are destroyed in the
 * reverse of their declaration, which makes the order of the fields matter: the quarantine store,
 * for one, comes after the scanner it calls. Both classes keep a plain reference to an Engine, so
 * that object has to outlive them.
 */
#pragma once

// What VEX_InitializeInprocMode adds to an engine: the packed-file module, the start-up check of
// the shared bases, the cloud switch and the engines scanning needs, built in a fixed order by the
// options and taken down in a fixed order.

#include <cstdint>
#include <memory>
#include <string>

#include "antiphishing/interim_engines.h"
#include "antispam_engine/antispam_engine.h"
#include "common/scheduled_task.h"
#include "common/service_maker.h"
#include "dwc_engine/dwc_engine.h"
#include "dwc_engine/dwc_switch.h"
#include "engine_parts.h"
#include "events.h"
#include "ip_reputation.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/service_strategy.h"
#include "quarantine.h"
#include "scanner.h"

namespace vexsdk {

inline constexpr oxa::clsid_t kPackedFileReaderClassId = 0xf8a6f064;
inline constexpr oxa::iid_t kPackedFileReaderIid = 0x5fd84aff;

class LocalInprocEngine final : public InprocEngine {
public:
    LocalInprocEngine(oxa::IServiceLocator* locator, const PlatformDescription& platform, Engine& engine,
                      const std::string& working_dir, const std::string& update_dir);
    ~LocalInprocEngine() override;

    void ApplyTraceSettings(const TraceSettings& settings) override;
    void ReloadBases() override;
    void StartAutoUpdate(uint64_t handle, const EventCallbackBlock& callback, uint32_t interval_ms,
                         const std::string& source, bool from_vendor_servers) override;
    void Shutdown() override;
    void SetDwcPermissions(bool statistics);

    void ScanMessage(Message& message, CheckResult& result) override;
    void CheckIpReputation(const char* address, CheckResult& result) override;
    uint64_t ScanMessageAsync(Engine& engine, Message& message, const ScanHandler& handler,
                              oxa::RefPtr<oxa::IObject>& keep) override;
    void CancelAllAsyncScans(bool remove_files) override;
    void WaitAllAsyncScans() override;
    void CancelAsyncScan(uint64_t scan_id, AsyncScanTask* task) override;
    void WaitAsyncScan(uint64_t scan_id, AsyncScanTask* task) override;

    AntispamEngine* antispam() const { return antispam_.get(); }
    // One of the two engines is enough; callers can't tell from this which one is present.
    bool has_antiphishing() const { return deterministic_ || heuristic_; }
    DwcEngine* dwc() const { return dwc_.get(); }
    IpReputation* ip_reputation() const { return ip_reputation_.get(); }
    Scanner* scanner() const { return scanner_.get(); }

private:
    oxa::ITracer* tracer() { return tracer_.GetTracer(locator_.get()); }

    // Declared first and therefore destroyed last, after every member that was built with it.
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::TracerProvider tracer_;
    ServiceMaker packed_files_;
    PlatformDescription platform_;
    std::string update_dir_;
    std::unique_ptr<AntispamEngine> antispam_;
    oxa::RefPtr<DeterministicAPEngine> deterministic_;
    oxa::RefPtr<HeuristicAPEngine> heuristic_;
    oxa::RefPtr<DwcSwitch> switch_;
    std::unique_ptr<DwcEngine> dwc_;
    std::unique_ptr<IpReputation> ip_reputation_;
    // The cloud engine and the reputation-filtering store, when they exist.
    UrlReputationClient* cloud_ = nullptr;
    // Plain pointers like this one free nothing in the destructor and must not be used once the
    // object behind them is gone.
    HeldScanStore* store_ = nullptr;
    std::unique_ptr<Scanner> scanner_;
    // The store's thread calls the scanner by plain pointer. Being declared after scanner_, the
    // store is destroyed, and its thread joined, while the scanner still exists.
    std::unique_ptr<QuarantineStore> quarantine_;
    std::unique_ptr<qv_sdk::ThreadPool> scan_pool_;
    ScheduledTask auto_update_;
    Engine& engine_;
    bool shut_down_ = false;
};

// The periodic job of the automatic update; its outcome goes to the trace and the event callback.
class AutoUpdateTask final : public oxa::IRunnable {
public:
    AutoUpdateTask(oxa::IServiceLocator* locator, uint64_t handle, const EventCallbackBlock& callback,
                   Engine& engine, std::string source, bool from_vendor_servers);

    // fetch_add returns the count before the addition, hence the + 1 to report the new one.
    uint32_t AddRef() override { return references_.fetch_add(1) + 1; }
    uint32_t Release() override;
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override;
    void Run() override;

private:
    // Private, so the job can't live on the stack or be deleted from outside; it goes through
    // Release.
    ~AutoUpdateTask() = default;

    oxa::detail::ObjectModuleAutoLock live_;
    // Starts at 0, not 1: the creator has to take the first reference itself.
    std::atomic<uint32_t> references_{0};
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    uint64_t handle_;
    EventCallbackBlock callback_;
    Engine& engine_;
    // The job's own copy, because Run happens after the call that supplied the text may have
    // returned.
    std::string source_;
    bool from_vendor_servers_;
};

}  // namespace vexsdk
