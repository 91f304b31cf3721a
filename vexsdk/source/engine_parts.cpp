/*
 * Decides which in-process engine and backup controller the SDK gets: the product of a factory
 * installed through a setter, or else the local class. Both factories sit in one static struct
 * whose slots are swapped and copied under factory_mutex. The second half gives InprocEngine its
 * default scan methods.
 */
#include "engine_parts.h"

#include <mutex>

#include "backup_controller.h"
#include "inproc_engine.h"
#include "oxa/rtl/exceptions.h"

namespace vexsdk {
namespace {

std::mutex factory_mutex;

struct Factories {
    InprocEngineFactory inproc;
    BackupControllerFactory backup;
};

Factories& Installed() {
    static Factories factories;
    return factories;
}

// Swaps under the lock and hands back the old factory, so a test can put it back afterwards.
template <typename F>
F Exchange(F& slot, F factory) {
    std::lock_guard lock(factory_mutex);
    std::swap(slot, factory);
    return factory;
}

// Returns a copy, so the factory runs after factory_mutex is released and may itself call a setter
// without deadlock.
template <typename F>
F Current(const F& slot) {
    std::lock_guard lock(factory_mutex);
    return slot;
}

}  // namespace

InprocEngineFactory SetInprocEngineFactory(InprocEngineFactory factory) {
    return Exchange(Installed().inproc, std::move(factory));
}

BackupControllerFactory SetBackupControllerFactory(BackupControllerFactory factory) {
    return Exchange(Installed().backup, std::move(factory));
}

std::unique_ptr<InprocEngine> MakeInprocEngine(oxa::IServiceLocator* locator, const PlatformDescription& platform,
                                               Engine& engine, const std::string& working_dir,
                                               const std::string& update_dir) {
    if (const auto factory = Current(Installed().inproc)) {
        return factory(locator, platform, engine, working_dir, update_dir);
    }
    return std::make_unique<LocalInprocEngine>(locator, platform, engine, working_dir, update_dir);
}

std::unique_ptr<BackupController> MakeBackupController(const std::string& backup_dir, pid_t pid) {
    if (const auto factory = Current(Installed().backup)) return factory(backup_dir, pid);
    return std::make_unique<FolderBackupController>(backup_dir, pid);
}

}  // namespace vexsdk

namespace vexsdk {
namespace {

// Marked noreturn, which is why ScanMessageAsync below needs no return statement.
[[noreturn]] void NoScans() {
    throw oxa::ResultCodeException(__FILE__, __LINE__, oxa::result::NotImplemented);
}

}  // namespace

void InprocEngine::ScanMessage(Message&, CheckResult&) {
    NoScans();
}

void InprocEngine::CheckIpReputation(const char*, CheckResult&) {
    NoScans();
}

uint64_t InprocEngine::ScanMessageAsync(Engine&, Message&, const ScanHandler&, oxa::RefPtr<oxa::IObject>&) {
    NoScans();
}

// No scan can start through these defaults, so cancelling and waiting return at once instead of
// throwing.
void InprocEngine::CancelAllAsyncScans(bool) {}
void InprocEngine::WaitAllAsyncScans() {}
void InprocEngine::CancelAsyncScan(uint64_t, AsyncScanTask*) {}
void InprocEngine::WaitAsyncScan(uint64_t, AsyncScanTask*) {}

}  // namespace vexsdk
