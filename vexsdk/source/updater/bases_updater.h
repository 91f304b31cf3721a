#pragma once

// The SDK's driver of the updater modules: it publishes the SDK's services for them, loads the
// facade and the metadata module, and runs each operation as a task the facade makes.

#include <memory>
#include <string>

#include "updater/updater.h"

namespace vexsdk {

std::unique_ptr<Updater> MakeBasesUpdater(oxa::IServiceLocator* locator, const PlatformDescription& platform,
                                          const std::string& bases_dir, Engine& engine);

}  // namespace vexsdk
