/*
 * Chooses how an updater is made: by an installed factory or, if that is empty, by the default
 * maker. The mutex guards the one shared factory.
 */
#include "updater/updater.h"

#include <mutex>

#include "updater/bases_updater.h"

namespace vexsdk {
namespace {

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
        // Copied under the lock but called outside it, so a factory may itself call
        // SetUpdaterFactory without deadlock.
        std::lock_guard lock(factory_mutex);
        factory = Factory();
    }
    if (factory) return factory(locator, platform, update_dir, engine);
    return MakeBasesUpdater(locator, platform, update_dir, engine);
}

}  // namespace vexsdk
