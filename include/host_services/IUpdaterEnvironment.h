#pragma once

// The SDK's environment provider (class 0xb1c805e3), which expands "%Name%" texts for the modules
// that find it through the service locator: the updater modules and the cloud-client facade.

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"

namespace vexsdk {

struct IUpdaterEnvironment : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x6dd4bcbb;
    using base_interface = oxa::IObject;

    // 0 and `out` replaced; 0x80000043 when the text holds no one variable; 0x8000004c when the
    // variable has no value. `out` is untouched unless the result is 0.
    virtual oxa::result_t Expand(const char16_t* text, oxa::u16string_t* out) = 0;

protected:
    ~IUpdaterEnvironment() = default;
};

}  // namespace vexsdk
