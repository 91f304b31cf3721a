// The two exports of libbundleio.
#include "bundle_io.h"
#include "oxa/rtl/factory.h"
#include "vex_export.h"

namespace {

// Class ids paired with the getters of their factories; oxaGetObjectFactory passes the whole table
// to the lookup, so a further class needs only a row here.
const oxa::ClassEntry kClasses[] = {{bundleio::kBundleIoClass, bundleio::GetBundleIoFactory}};

}  // namespace

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return oxa::GetObjectFactoryFromTable(kClasses, locator, clsid, out);
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() { return oxa::CanUnloadModule(); }
