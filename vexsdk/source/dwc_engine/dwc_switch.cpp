#include "dwc_engine/dwc_switch.h"

#include "oxa/rtl/trace.h"

namespace vexsdk {

DwcSwitch::DwcSwitch(oxa::IServiceLocator* locator, bool enabled) : locator_(locator), enabled_(enabled) {
    oxa::TraceRecord record(oxa::GetTracer(locator).get(), 700);
    if (record.active())
        oxa::TextFormatStream(record) << "Dwc is " << (enabled ? "ENABLED" : "DISABLED");
}

uint32_t DwcSwitch::Release() {
    const uint32_t left = references_.fetch_sub(1) - 1;
    if (left == 0)
        delete this;
    return left;
}

oxa::result_t DwcSwitch::QueryInterface(oxa::iid_t id, void** out) {
    if (id != 0 && id != IDwcSwitch::iid)
        return oxa::result::InterfaceNotSupported;
    *out = static_cast<IDwcSwitch*>(this);
    AddRef();
    return oxa::result::NoError;
}

bool DwcSwitch::IsEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

}  // namespace vexsdk
