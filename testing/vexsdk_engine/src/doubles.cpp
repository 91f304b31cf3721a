/*
 * Implements the recording doubles and the installers that put their factories in place. Each
 * installer keeps the factory it replaced and its destructor sets that one again, so nested
 * installers must end in reverse order. The factories capture the shared record, not the
 * installer, so an object they made can outlive the installer and still write to the record. The
 * record's mutex guards those writes.
 */
#include "testing/vexsdk_engine/doubles.h"

namespace vextest::sdk {

RecordingUpdater::~RecordingUpdater() {
    std::lock_guard lock(script_->mutex);
    ++script_->destroyed;
}

// Logs the call before throwing, so a failed call still appears in calls. The exchange empties
// failure, which makes it hit one call: after Update throws, a following Rollback answers
// normally.
void RecordingUpdater::Record(const std::string& call, bool may_fail) {
    std::lock_guard lock(script_->mutex);
    script_->calls.push_back(call);
    if (may_fail && script_->failure) std::rethrow_exception(std::exchange(script_->failure, nullptr));
}

// Passing false leaves a pending failure in place for the next call that may fail.
void RecordingUpdater::SetBackupFlag(bool on) { Record(on ? "SetBackupFlag 1" : "SetBackupFlag 0", false); }

int32_t RecordingUpdater::Update(const std::string& source, bool from_vendor_servers) {
    Record("Update " + source + " " + (from_vendor_servers ? "1" : "0"), true);
    // Record has already let go of the mutex here; it is not recursive, so holding it across that
    // call would deadlock.
    std::lock_guard lock(script_->mutex);
    return script_->update_result;
}

oxa::result_t RecordingUpdater::Rollback() {
    Record("Rollback", true);
    std::lock_guard lock(script_->mutex);
    return script_->rollback_result;
}

int64_t RecordingUpdater::ReadReleaseDate() {
    Record("ReadReleaseDate", true);
    std::lock_guard lock(script_->mutex);
    return script_->release_date;
}

void RecordingUpdater::Init() { Record("Init", true); }

ScopedRecordingUpdater::ScopedRecordingUpdater() {
    // A local copy lets the lambda share ownership of the script; capturing this would tie the
    // factory to the installer's lifetime.
    auto script = script_;
    previous_ = vexsdk::SetUpdaterFactory([script](oxa::IServiceLocator*, const vexsdk::PlatformDescription&,
                                                   const std::string& update_dir, vexsdk::Engine&) {
        {
            std::lock_guard lock(script->mutex);
            script->update_dir = update_dir;
            ++script->made;
        }
        return std::make_unique<RecordingUpdater>(script);
    });
}

ScopedRecordingUpdater::~ScopedRecordingUpdater() { vexsdk::SetUpdaterFactory(std::move(previous_)); }

namespace {

class StandInInprocEngine : public vexsdk::InprocEngine {
public:
    explicit StandInInprocEngine(std::shared_ptr<InprocRecord> record) : record_(std::move(record)) {}
    ~StandInInprocEngine() override {
        std::lock_guard lock(record_->mutex);
        ++record_->destroyed;
    }
    void ApplyTraceSettings(const vexsdk::TraceSettings& settings) override {
        std::lock_guard lock(record_->mutex);
        record_->trace_levels.push_back(settings.level);
    }

private:
    std::shared_ptr<InprocRecord> record_;
};

class StandInBackupController : public vexsdk::BackupController {
public:
    explicit StandInBackupController(std::shared_ptr<BackupRecord> record) : record_(std::move(record)) {}
    ~StandInBackupController() override {
        std::lock_guard lock(record_->mutex);
        --record_->live;
    }

private:
    std::shared_ptr<BackupRecord> record_;
};

}  // namespace

ScopedInprocEngine::ScopedInprocEngine() {
    auto record = record_;
    previous_ = vexsdk::SetInprocEngineFactory(
        [record](oxa::IServiceLocator*, const vexsdk::PlatformDescription&, vexsdk::Engine&,
                 const std::string& working_dir, const std::string& update_dir) -> std::unique_ptr<vexsdk::InprocEngine> {
            // The hook is copied out and run without the lock, so it may lock the record itself.
            // If it throws, the folders and made stay as they were; if it returns, the engine is
            // made as usual.
            std::function<void()> fail;
            {
                std::lock_guard lock(record->mutex);
                fail = record->fail;
            }
            if (fail) fail();
            std::lock_guard lock(record->mutex);
            record->working_dir = working_dir;
            record->update_dir = update_dir;
            ++record->made;
            return std::make_unique<StandInInprocEngine>(record);
        });
}

ScopedInprocEngine::~ScopedInprocEngine() { vexsdk::SetInprocEngineFactory(std::move(previous_)); }

ScopedBackupController::ScopedBackupController() {
    auto record = record_;
    previous_ = vexsdk::SetBackupControllerFactory([record](const std::string& folder, pid_t pid) {
        std::lock_guard lock(record->mutex);
        record->made.emplace_back(folder, pid);
        // live falls again in the controller's destructor while the made list only grows: two
        // controllers made and one destroyed leave two entries and live at 1.
        ++record->live;
        return std::make_unique<StandInBackupController>(record);
    });
}

ScopedBackupController::~ScopedBackupController() { vexsdk::SetBackupControllerFactory(std::move(previous_)); }

}  // namespace vextest::sdk
