#pragma once

// Objects of a module that the SDK loaded itself, created by class id through its factory entry.

#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"

namespace vexsdk {

// The module's "oxaGetObjectFactory" gives the class's factory, whose CreateInstance makes the
// object; the factory is released on every path. A module without the entry gives
// UnspecifiedPlatformError, other failures their own code.
oxa::result_t CreateModuleObject(void* module, oxa::IServiceLocator* locator, oxa::iid_t id, oxa::clsid_t clsid,
                                 void** out);

template <typename T>
oxa::result_t CreateModuleObject(void* module, oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                 oxa::RefPtr<T>& out) {
    return CreateModuleObject(module, locator, T::iid, clsid, out.OutVoid());
}

}  // namespace vexsdk
