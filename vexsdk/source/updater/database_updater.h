#pragma once

// The result visitor a task reports to: the status it ends with and the bases' release date.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "updater/updater_interfaces.h"

namespace vexsdk::updater_impl {

class DatabaseUpdater;

// One reference for the caller; a locator without allocator or tracer throws
// oxa::GetInterfaceException naming the missing interface.
oxa::RefPtr<DatabaseUpdater> CreateDatabaseUpdater(oxa::IServiceLocator* locator);

class DatabaseUpdater : public ::updater::IReleaseDateVisitor {
public:
    // 0x8000004B until the task reports a status.
    virtual oxa::result_t result() const = 0;
    // 0 until visited.
    virtual int64_t release_date() const = 0;
    // The face a task receives (interface 0x06DDFF04).
    virtual oxa::IObject* base_face() = 0;

protected:
    ~DatabaseUpdater() = default;
};

}  // namespace vexsdk::updater_impl
