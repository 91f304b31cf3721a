#pragma once

// A library context whose location array names the checksum library of dist as library id 3,
// logging at the given level into LogCapture's sink; destroyed with everything it bound.

#include <string>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "plugin/PluginLoader.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"

namespace pqmtest {

inline std::string LibraryPath() { return vextest::DistPath("pqm-5-7-0-39.x").string(); }

inline dynamic_context_t* MakeLibraryContext(const VEXAllocator* alloc, uint32_t log_level) {
    dynamic_context_t* context = CreateDynamicContext(alloc);
    context->log_level = log_level;
    context->log_callback = vextest::LogCapture::Sink;
    context->plugin_locations = static_cast<PluginLocation*>(VEXCalloc(alloc, 4 * sizeof(PluginLocation)));
    context->plugin_location_count = 4;
    context->plugin_locations[3] = PluginLocation{3, VEXStrdup(alloc, LibraryPath().c_str()), 5, 7, 0};
    return context;
}

// The loader's result for library id 3.
inline int LoadLibrary(dynamic_context_t* context, const VEXAllocator* alloc) {
    return load_plugin_library(context, alloc, 3, "InitLibrary", context->plugin_locations, 4);
}

}  // namespace pqmtest
