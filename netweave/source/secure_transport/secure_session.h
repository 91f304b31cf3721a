#pragma once

// TLS connections over memory buffers: client sessions, server objects and accepted sessions.

#include "netweave/secure_transport.h"
#include "oxa/rtl/object.h"

namespace netweave {

// Each throws out of construction: a failed check (oxa::CheckFailedException), a missing
// service, no memory, or a TLS library that does not bind. The result has one reference.
ISecureSession* NewClientSession(oxa::IServiceLocator* locator, const SecureParamsRef& params);
ISecureServerSession* NewServerSession(oxa::IServiceLocator* locator, const SecureParamsRef& params);

}  // namespace netweave
