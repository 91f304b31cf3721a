#pragma once

// The engine's driver of the bases updater modules, as the engine sees it, and the factory through
// which the engine makes it (tests replace the factory with a recording double).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"

namespace vexsdk {

class Engine;
struct PlatformDescription;

class Updater {
public:
    virtual ~Updater() = default;

    virtual void SetBackupFlag(bool on) = 0;
    // 0 when new bases were installed, 1 when there was nothing to update; failures throw.
    virtual int32_t Update(const std::string& source, bool from_vendor_servers) = 0;
    virtual oxa::result_t Rollback() = 0;
    // 100-nanosecond ticks since 1601-01-01 UTC.
    virtual int64_t ReadReleaseDate() = 0;
    virtual void Init() = 0;
    // Withdraws what the updater published and unloads its modules; failures throw.
    virtual void Shutdown() {}
};

using UpdaterFactory = std::function<std::unique_ptr<Updater>(
    oxa::IServiceLocator* locator, const PlatformDescription& platform, const std::string& update_dir, Engine& engine)>;

// The factory in force for engines made from now on; returns the previous one. An empty factory
// selects the default.
UpdaterFactory SetUpdaterFactory(UpdaterFactory factory);
std::unique_ptr<Updater> MakeUpdater(oxa::IServiceLocator* locator, const PlatformDescription& platform,
                                     const std::string& update_dir, Engine& engine);

}  // namespace vexsdk
