#pragma once

#include "oxa/rtl/object.h"

// The one interface of the two test modules.
struct ITestValue : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x7e570001;
    using base_interface = oxa::IObject;
    virtual int Value() = 0;
};

constexpr oxa::clsid_t kPerRequestFactoryClass = 0x7e57c1a5;
constexpr oxa::clsid_t kModuleFactoryClass = 0x7e57c1a6;
