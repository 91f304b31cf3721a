#pragma once

// After an update the subscribers learn the cloud client's configuration file names and that the
// component "DWC" changed.

#include <array>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"

namespace vexsdk::updater_impl {

// Expanded through the environment service where it knows a name, else the defaults.
std::array<oxa::u16string_t, 5> GetDwcClientConfigNames(oxa::IServiceLocator* locator);

// 0, the first subscriber failure, or 0x8000004B without a broadcaster.
oxa::result_t UpdateDWCConfig(oxa::IServiceLocator* locator);

}  // namespace vexsdk::updater_impl
