#pragma once

// The bound types of the engine's Lua modules.

#include "DIdavo/ip_utils.h"
#include "VEXEnvelope.h"
#include "tolua/wrap.h"

class DNSPreprocessContext;

VEX_TOLUA_TYPE(VEXIPAddress, "VEXIPAddress");
VEX_TOLUA_TYPE(VEXIP6Address, "VEXIP6Address");
VEX_TOLUA_TYPE(VEXEnvelope, "VEXEnvelope");
VEX_TOLUA_TYPE(DNSPreprocessContext, "DNSPreprocessContext");
