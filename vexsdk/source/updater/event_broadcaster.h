#pragma once

// The one object through which the updater's notifications reach every subscriber. Subscribers
// are kept in a reference-counted list that is replaced, never changed, while a notification
// walks it, so no lock is held while a subscriber runs.

#include "oxa/rtl/object.h"
#include "updater/updater_interfaces.h"

namespace vexsdk::updater_impl {

inline constexpr oxa::clsid_t kBroadcasterClassId = ::updater::kBroadcasterClass;

// The broadcaster with an empty list, one reference for the caller; failures are traced through
// the locator's tracer and their code returned.
oxa::result_t CreateUpdaterEventBroadcaster(oxa::IServiceLocator* locator, oxa::IObject** out);

}  // namespace vexsdk::updater_impl
