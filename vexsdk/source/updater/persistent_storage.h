#pragma once

// The storage document the updater modules keep their state in, "persistent_storage.xml" in the
// bases directory, served under its own interface id over the framework's XML storage.

#include <string>

#include "oxa/rtl/object.h"
#include "updater/updater_interfaces.h"

namespace vexsdk::updater_impl {

// The document's path: the directory, one '/', the file name.
std::string PersistentStoragePath(const std::string& bases_dir);

// Opens the document through the locator's XML storage loader; failures throw. One reference for
// the caller.
oxa::RefPtr<::updater::IPersistentStorage> CreatePersistentStorage(oxa::IServiceLocator* locator,
                                                                   const std::string& path);

// The object of interface 0x40AA486A whose three operations answer 0, 0x8000004A and 0x80000042.
oxa::RefPtr<::updater::IUpdaterStubService> CreateUpdaterStubService(oxa::IServiceLocator* locator);

}  // namespace vexsdk::updater_impl
