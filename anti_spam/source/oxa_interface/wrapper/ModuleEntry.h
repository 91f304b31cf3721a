#pragma once

// The module's class table and parent hand-over, which the exports of the module call.

#include <cstdint>

#include "oxa/rtl/object.h"

namespace vex_engine {

uint32_t GetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid, oxa::IObjectFactory** out);
// 0x20000000 when the object keeps a parent, else 0xA0000000 and nothing is stored.
uint32_t SetParent(oxa::IObject* object, oxa::IObject* parent);

}  // namespace vex_engine
