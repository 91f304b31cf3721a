#pragma once

// The parts of the SDK engine that other code builds, seen from the engine, and the factories
// through which the engine makes them (tests replace them with stand-ins that record their
// construction).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "async_scan.h"
#include "events.h"
#include "oxa/rtl/object.h"
#include "vexsdk_trace_settings.h"

namespace vexsdk {

class Engine;
class Message;
struct CheckResult;

// The operating system, architecture and system architecture the engine traces and hands on.
struct PlatformDescription {
    oxa::u16string_t os{u"Linux-50"};
    oxa::u16string_t arch{u"x64"};
    oxa::u16string_t sysarch{u"x64"};
};

// The scanning side of an engine, present after VEX_InitializeInprocMode.
class InprocEngine {
public:
    virtual ~InprocEngine() = default;
    virtual void ApplyTraceSettings(const TraceSettings& settings) = 0;
    // After an update that changed the bases.
    virtual void ReloadBases() {}
    // Replaces the periodic update job; a zero interval selects 60000 milliseconds.
    virtual void StartAutoUpdate(uint64_t /*handle*/, const EventCallbackBlock& /*callback*/, uint32_t /*interval_ms*/,
                                 const std::string& /*source*/, bool /*from_vendor_servers*/) {}
    // Takes the components down where a failure can still be reported.
    virtual void Shutdown() {}

    // Scans answer "not supported" unless the engine scans.
    virtual void ScanMessage(Message& message, CheckResult& result);
    // Only called with IP reputation present (the export checks the options).
    virtual void CheckIpReputation(const char* address, CheckResult& result);
    // The caller holds the message table's write lock; `keep` holds the task until the caller has
    // released its locks.
    virtual uint64_t ScanMessageAsync(Engine& engine, Message& message, const ScanHandler& handler,
                                      oxa::RefPtr<oxa::IObject>& keep);
    virtual void CancelAllAsyncScans(bool remove_files);
    virtual void WaitAllAsyncScans();
    virtual void CancelAsyncScan(uint64_t scan_id, AsyncScanTask* task);
    virtual void WaitAsyncScan(uint64_t scan_id, AsyncScanTask* task);
};

using InprocEngineFactory = std::function<std::unique_ptr<InprocEngine>(
    oxa::IServiceLocator* locator, const PlatformDescription& platform, Engine& engine, const std::string& working_dir,
    const std::string& update_dir)>;

// Registers this process in the bases backup folder while it lives. The operations do nothing
// by default, so a controller may keep nothing at all.
class BackupController {
public:
    virtual ~BackupController() = default;
    // Withdraws the registration where a failure can still be reported; the destructor only traces.
    virtual void Release() {}
    // 0 starting, 1 running, 2 stopped.
    virtual void WriteState(int32_t) {}
    // True when an earlier instance ended uncleanly and the bases must be restored; throws when
    // another live instance is starting.
    virtual bool CheckOtherInstances() { return false; }
    // Drops the instance files of processes that are gone.
    virtual void RemoveDeadInstances() {}
};

using BackupControllerFactory =
    std::function<std::unique_ptr<BackupController>(const std::string& backup_dir, pid_t pid)>;

// The factories in force from now on; each returns the previous one. An empty factory selects the
// default.
InprocEngineFactory SetInprocEngineFactory(InprocEngineFactory factory);
BackupControllerFactory SetBackupControllerFactory(BackupControllerFactory factory);

std::unique_ptr<InprocEngine> MakeInprocEngine(oxa::IServiceLocator* locator, const PlatformDescription& platform,
                                               Engine& engine, const std::string& working_dir,
                                               const std::string& update_dir);
std::unique_ptr<BackupController> MakeBackupController(const std::string& backup_dir, pid_t pid);

}  // namespace vexsdk
