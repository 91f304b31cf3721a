#pragma once

// The init entry of the image-signature part compiled into the engine library (2); filtration (1)
// and the DNS resolver (4) bring their own. Image signatures register the interface of
// IVHLibrary.h, since a database refuses a base without it.

#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "IVHLibrary.h"
#include "plugin/PluginInterface.h"

int IVHLibraryInitCallback(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                           uint32_t count);
