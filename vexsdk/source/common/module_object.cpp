/*
 * Resolves a loaded module's factory entry by name and creates one object through the factory it
 * returns. The module must stay loaded as long as the object lives, because the object's code lies
 * in it.
 */
#include "common/module_object.h"

#include <dlfcn.h>

#include "oxa/rtl/factory.h"

namespace vexsdk {

oxa::result_t CreateModuleObject(void* module, oxa::IServiceLocator* locator, oxa::iid_t id, oxa::clsid_t clsid,
                                 void** out) {
    const auto entry = reinterpret_cast<oxa::GetObjectFactoryFunction>(::dlsym(module, "oxaGetObjectFactory"));
    if (!entry) return oxa::result::UnspecifiedPlatformError;
    oxa::RefPtr<oxa::IObjectFactory> factory;
    const auto found = static_cast<oxa::result_t>(entry(locator, clsid, factory.Out()));
    if (oxa::Failed(found)) return found;
    if (!factory) return oxa::result::UnspecifiedError;
    return factory->CreateInstance(locator, id, out);
}

}  // namespace vexsdk
