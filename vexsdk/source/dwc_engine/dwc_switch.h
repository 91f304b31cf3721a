#pragma once

// Whether the cloud may be used: fixed by the CLOUD option when the in-process engine is built, and
// published so that modules reached through the service locator ask the same switch.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "oxa/rtl/module_lock.h"
#include "oxa/rtl/object.h"

namespace vexsdk {

struct IDwcSwitch : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x1e503978;
    using base_interface = oxa::IObject;

    // 1 when the cloud is disabled, 0 when it is enabled.
    virtual uint32_t IsDisabled() = 0;

protected:
    ~IDwcSwitch() = default;
};

inline constexpr oxa::clsid_t kDwcSwitchClassId = 0xc8b47de5;

class DwcSwitch final : public IDwcSwitch {
public:
    // Traces "Dwc is ENABLED" or "Dwc is DISABLED" at level 700; throws without a tracer.
    DwcSwitch(oxa::IServiceLocator* locator, bool enabled);

    uint32_t AddRef() override { return references_.fetch_add(1) + 1; }
    uint32_t Release() override;
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override;
    uint32_t IsDisabled() override { return IsEnabled() ? 0 : 1; }

    bool IsEnabled() const;

private:
    ~DwcSwitch() = default;

    oxa::detail::ObjectModuleAutoLock live_;
    std::atomic<uint32_t> references_{0};
    oxa::RefPtr<oxa::IServiceLocator> locator_;
    mutable std::recursive_mutex mutex_;
    bool enabled_;
};

}  // namespace vexsdk
