// The two exports of libnetweave.
#include "class_table.h"
#include "oxa/rtl/factory.h"
#include "vex_export.h"

// Hands the lookup to the module's class table and returns its signed result code, converted to
// the unsigned export type.
VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return static_cast<uint32_t>(netweave::GetObjectFactory(locator, clsid, out));
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() { return oxa::CanUnloadModule(); }
