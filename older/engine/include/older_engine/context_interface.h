#pragma once

// Interface lookup of the older generation: the object of the first entry registered under an id,
// entries compared as 64-bit ids in registration order.

#include <stdint.h>

#include "DIdavo/DynamicContext.h"

// Null for a null context, an empty table or an id nobody registered.
PluginInterface* FindContextInterface(const dynamic_context_t* context, uint64_t interface_id);
