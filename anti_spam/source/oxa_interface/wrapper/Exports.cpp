// The module's exports: the framework's two, the parent hand-over and the engine-library identity.

#include "ModuleEntry.h"
#include "oxa/rtl/factory.h"
#include "vex_export.h"

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return vex_engine::GetObjectFactory(locator, clsid, out);
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() {
    return oxa::CanUnloadModule();
}

// Returns the code of SetParent unchanged to the C caller.
VEX_EXPORT_C uint32_t setParentObject(oxa::IObject* object, oxa::IObject* parent) {
    return vex_engine::SetParent(object, parent);
}

// This and the three version functions return constants and touch no state, so they need no object
// or earlier call. The version functions together read 6.1.1.
VEX_EXPORT_C int LibraryId() {
    return 5;
}
VEX_EXPORT_C int LoaderVersionMajor() {
    return 6;
}
VEX_EXPORT_C int LoaderVersionMinor() {
    return 1;
}
VEX_EXPORT_C int LoaderVersionCrFix() {
    return 1;
}
