#pragma once

// The object of class netweave::classes::SecureLogicFactory, which opens the TLS libraries.

#include "oxa/rtl/object.h"

namespace netweave {

// A new factory with one reference into *out; failures are traced through the locator's tracer.
oxa::result_t CreateSecureLogicFactory(oxa::IServiceLocator* locator, oxa::IObject** out);

// As the module's class factory creates it: the factory, then SSL_library_init must answer 1.
oxa::result_t CreateInitializedSecureLogicFactory(oxa::IServiceLocator* locator, oxa::IObject** out);

}  // namespace netweave
