#pragma once

// The init entries of the parts compiled into the engine library (filtration 1, image signatures
// 2; the DNS resolver, 4, initialises itself). Until those parts land, filtration only takes its
// entry in the library table, and image signatures register a minimal interface whose bases load
// nothing, since a database refuses a base without it.

#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "fstorage.h"
#include "IVHLibrary.h"
#include "plugin/PluginInterface.h"

int CFLibraryInitCallback(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                          uint32_t count);
int IVHLibraryInitCallback(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                           uint32_t count);
