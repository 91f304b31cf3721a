#pragma once

// Doubles of the parts an SDK engine makes through its factories: a recording bases updater, an
// in-process engine and a backup controller that record how they were made. Each installer puts
// its factory in place for its own lifetime.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_parts.h"
#include "updater/updater.h"

namespace vextest::sdk {

// What the updater was asked and what it answers; shared by the installer and every updater it
// made, so a test can script and read it while the engine owns the updater.
struct UpdaterScript {
    std::mutex mutex;
    std::vector<std::string> calls;  // "Update <source> <flag>", "Rollback", "ReadReleaseDate", ...
    std::string update_dir;
    int64_t release_date = 0;
    int32_t update_result = 1;
    oxa::result_t rollback_result = 0;
    // Thrown by the next call that answers something, then cleared.
    std::exception_ptr failure;
    int made = 0;
    int destroyed = 0;
};

class RecordingUpdater : public vexsdk::Updater {
public:
    explicit RecordingUpdater(std::shared_ptr<UpdaterScript> script) : script_(std::move(script)) {}
    ~RecordingUpdater() override;

    void SetBackupFlag(bool on) override;
    int32_t Update(const std::string& source, bool from_vendor_servers) override;
    oxa::result_t Rollback() override;
    int64_t ReadReleaseDate() override;
    void Init() override;

private:
    void Record(const std::string& call, bool may_fail);
    std::shared_ptr<UpdaterScript> script_;
};

class ScopedRecordingUpdater {
public:
    ScopedRecordingUpdater();
    ~ScopedRecordingUpdater();
    UpdaterScript& script() { return *script_; }

private:
    std::shared_ptr<UpdaterScript> script_ = std::make_shared<UpdaterScript>();
    vexsdk::UpdaterFactory previous_;
};

struct InprocRecord {
    std::mutex mutex;
    std::string working_dir;
    std::string update_dir;
    int made = 0;
    int destroyed = 0;
    std::vector<int32_t> trace_levels;  // the level of each settings hand-over
    // Thrown by the factory instead of making the engine when set.
    std::function<void()> fail;
};

class ScopedInprocEngine {
public:
    ScopedInprocEngine();
    ~ScopedInprocEngine();
    InprocRecord& record() { return *record_; }

private:
    std::shared_ptr<InprocRecord> record_ = std::make_shared<InprocRecord>();
    vexsdk::InprocEngineFactory previous_;
};

struct BackupRecord {
    std::mutex mutex;
    std::vector<std::pair<std::string, pid_t>> made;
    int live = 0;
};

class ScopedBackupController {
public:
    ScopedBackupController();
    ~ScopedBackupController();
    BackupRecord& record() { return *record_; }

private:
    std::shared_ptr<BackupRecord> record_ = std::make_shared<BackupRecord>();
    vexsdk::BackupControllerFactory previous_;
};

}  // namespace vextest::sdk
