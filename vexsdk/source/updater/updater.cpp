#include "updater/updater.h"

#include <mutex>

#include "oxa/rtl/exceptions.h"

namespace vexsdk {
namespace {

// TEMPORARY: stands in for the bases updater until it is built; it loads no module.
class PendingUpdater final : public Updater {
public:
    void SetBackupFlag(bool) override {}
    int32_t Update(const std::string&, bool) override { NotBuilt(__LINE__); }
    oxa::result_t Rollback() override { return oxa::result::False; }
    int64_t ReadReleaseDate() override { NotBuilt(__LINE__); }
    void Init() override {}

private:
    [[noreturn]] static void NotBuilt(int line) {
        throw oxa::ResultCodeException(__FILE__, line, oxa::result::NotSupported)
            << "the bases updater is not built yet";
    }
};

std::mutex factory_mutex;
UpdaterFactory& Factory() {
    static UpdaterFactory factory;
    return factory;
}

}  // namespace

UpdaterFactory SetUpdaterFactory(UpdaterFactory factory) {
    std::lock_guard lock(factory_mutex);
    std::swap(Factory(), factory);
    return factory;
}

std::unique_ptr<Updater> MakeUpdater(oxa::IServiceLocator* locator, const PlatformDescription& platform,
                                     const std::string& update_dir, Engine& engine) {
    UpdaterFactory factory;
    {
        std::lock_guard lock(factory_mutex);
        factory = Factory();
    }
    if (factory) return factory(locator, platform, update_dir, engine);
    return std::make_unique<PendingUpdater>();
}

}  // namespace vexsdk
