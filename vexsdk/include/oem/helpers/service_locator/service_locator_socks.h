#pragma once

// A locator over another that hands out its own tracer instead of the wrapped locator's, and the
// wrapped locator itself for the locator id; every other request goes through unchanged.

#include "oxa/rtl/object.h"

namespace oem::helpers {

class ServiceLocatorSocks {
public:
    // A null locator or tracer throws LogicError (0x80000046) "ServiceLocatorSocks::Create():
    // service locator requiered" / "ServiceLocatorSocks::Create(): what is these socks about
    // without interface?"; a construction failure oxa::SystemException "ServiceLocatorSocks::
    // Create(): failed to create an object".
    static oxa::RefPtr<oxa::IServiceLocator> Create(oxa::IServiceLocator* locator, oxa::ITracer* tracer);
};

}  // namespace oem::helpers
