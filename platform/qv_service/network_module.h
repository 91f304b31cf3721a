#pragma once

// The network services module as this library's locator uses it: loaded from the library's own
// folder on first use and kept loaded while any of its objects lives.

#include <mutex>

#include "oxa/rtl/factory.h"
#include "oxa/rtl/object.h"

namespace qv_service {

inline constexpr char kNetworkModuleName[] = "libnetweave.so";

class NetworkModule : oxa::NonCopyable {
public:
    NetworkModule() = default;
    // Closes the module only when it reports no live object.
    ~NetworkModule();

    // The module's factory of `clsid`; ModuleNotFound when the module cannot be loaded.
    oxa::result_t GetFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid, oxa::IObjectFactory** out);

private:
    oxa::result_t Load();

    std::mutex mutex_;
    void* library_ = nullptr;
    oxa::GetObjectFactoryFunction get_factory_ = nullptr;
    oxa::CanUnloadModuleFunction can_unload_ = nullptr;
};

}  // namespace qv_service
