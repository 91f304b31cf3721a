// A network module for the SDK's cloud tests: the URL normaliser's class and nothing more.
#include "dwc_facade/class_table.h"
#include "vex_export.h"

VEX_EXPORT_C uint32_t oxaGetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) {
    constexpr oxa::clsid_t kUrlNormalizer = 0x2bceb3a9;
    constexpr oxa::iid_t kUrlNormalizerIid = 0x7916923b;
    if (clsid != kUrlNormalizer) {
        *out = nullptr;
        return static_cast<uint32_t>(oxa::result::NotImplemented);
    }
    return static_cast<uint32_t>(dwc_facade::MakeFactory(locator, nullptr, kUrlNormalizerIid, out));
}
