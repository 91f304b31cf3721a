// The two exports of libhostquery.
#include "host_resolver.h"
#include "oxa/rtl/factory.h"
#include "vex_export.h"

namespace {

// Pairs a class id with its factory function; oxaGetObjectFactory serves from this table, so a
// further class needs a row here.
const oxa::ClassEntry kClasses[] = {{hostquery::kHostResolverClass, hostquery::GetHostResolverFactory}};

}  // namespace

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return oxa::GetObjectFactoryFromTable(kClasses, locator, clsid, out);
}

// Nonzero while a factory or object is still alive.
VEX_EXPORT_C uint32_t oxaCanUnloadModule() { return oxa::CanUnloadModule(); }
