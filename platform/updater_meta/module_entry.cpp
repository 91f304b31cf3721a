// The two exports of libupdater_meta: the one metadata object the SDK publishes. The stand-in
// keeps no metadata of its own.
#include "updater/plain_object.h"
#include "vex_export.h"

namespace {

constexpr oxa::clsid_t kMetaObjectClass = 0xF28A03B7;

oxa::result_t HandOutMeta(oxa::IServiceLocator* locator, oxa::IObjectFactory** out) {
    return updater::HandOutHeapFactory<updater::PlainObject<0xA53230CB>>(locator, out);
}

const oxa::ClassEntry kClasses[] = {{kMetaObjectClass, HandOutMeta}};

}  // namespace

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    return oxa::GetObjectFactoryFromTable(kClasses, locator, clsid, out);
}

VEX_EXPORT_C uint32_t oxaCanUnloadModule() { return oxa::CanUnloadModule(); }
