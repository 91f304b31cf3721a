/*
 * Loads the library that lies beside this one and forwards factory requests to it. GetFactory
 * calls Load under the mutex; Load sets its three members together once both symbols are found, so
 * a failed try leaves them null and the next call tries again.
 */
#include "network_module.h"

#include <dlfcn.h>

#include <string>

#include "oxa/system/module_path.h"

namespace qv_service {

NetworkModule::~NetworkModule() {
    if (library_ && can_unload_ && can_unload_() == 0) dlclose(library_);
}

oxa::result_t NetworkModule::Load() {
    if (library_) return oxa::result::NoError;
    std::string self;
    if (oxa::Failed(oxa::GetModulePath(reinterpret_cast<const void*>(&kNetworkModuleName), self))) {
        return oxa::result::ModuleNotFound;
    }
    // "/opt/a/libqv_service.so" gives "/opt/a/libnetweave.so". Without a slash, rfind returns
    // npos, npos + 1 wraps to 0 and the bare name is left to dlopen's own search.
    const std::string path = self.substr(0, self.rfind('/') + 1) + kNetworkModuleName;
    void* library = dlopen(path.c_str(), RTLD_NOW);
    if (!library) return oxa::result::ModuleNotFound;
    auto get_factory = reinterpret_cast<oxa::GetObjectFactoryFunction>(dlsym(library, "oxaGetObjectFactory"));
    auto can_unload = reinterpret_cast<oxa::CanUnloadModuleFunction>(dlsym(library, "oxaCanUnloadModule"));
    if (!get_factory || !can_unload) {
        dlclose(library);
        return oxa::result::SymbolNotFound;
    }
    library_ = library;
    get_factory_ = get_factory;
    can_unload_ = can_unload;
    return oxa::result::NoError;
}

oxa::result_t NetworkModule::GetFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                        oxa::IObjectFactory** out) {
    *out = nullptr;
    oxa::GetObjectFactoryFunction get_factory;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const oxa::result_t rc = Load();
        if (oxa::Failed(rc)) return rc;
        get_factory = get_factory_;
    }
    // Called after the lock is released, because the module may use the locator and come back into
    // GetFactory on this thread.
    return static_cast<oxa::result_t>(get_factory(locator, clsid, out));
}

}  // namespace qv_service
