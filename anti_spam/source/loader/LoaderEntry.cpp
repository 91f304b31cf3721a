// The module's two entries.
#include "VexLoader.h"
#include "vex_export.h"

namespace {

using namespace vex_engine::loader;

// Each instantiation has the same signature, whatever the loader class, so it can stand in the
// table below as a plain function pointer.
template <typename Loader>
oxa::result_t HandOutLoaderFactory(oxa::IServiceLocator* locator, oxa::IObjectFactory** out) {
    return oxa::HandOutFactory<oxa::GenericObjectFactory<Loader>>(locator, out);
}

// The factory entry passes on just this table, so a new loader class needs a row here.
const oxa::ClassEntry kClasses[] = {
    {kLoaderV1Class, HandOutLoaderFactory<CVexLoaderV1>},
    {kLoaderV2Class, HandOutLoaderFactory<CVexLoaderV2>},
};

}  // namespace

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return oxa::GetObjectFactoryFromTable(kClasses, locator, clsid, out);
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() { return oxa::CanUnloadModule(); }
