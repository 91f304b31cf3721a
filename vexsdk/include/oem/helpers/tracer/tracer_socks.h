#pragma once

// A tracer that writes a fixed prefix before every line and passes the line on to the tracer of
// a locator. Immutable after Create apart from its count: any thread may trace through it.

#include "oxa/rtl/object.h"

namespace oem::helpers {

class TracerSocks {
public:
    // The prefix is `prefix` and `separator` ("VEX_ENGINE:" and ' ' give 12 characters). A null or
    // empty prefix throws LogicError (0x80000046) "What do you need these socks for without
    // prefix?"; a locator without allocator or tracer gives oxa::SystemException "TracerSocks::
    // Create() failed to create an object" with the code of the traced failure.
    static oxa::RefPtr<oxa::ITracer> Create(oxa::IServiceLocator* locator, const char* prefix, char separator);
};

}  // namespace oem::helpers
