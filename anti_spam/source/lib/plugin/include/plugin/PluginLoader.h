#pragma once

// The plug-in library loader every engine library and the wrapper carry: finds a library by id in
// the location array, opens it once per context, checks its version exports and runs its
// InitLibrary. Results follow InitLibrary: success when the low byte is non-zero. Nothing here
// locks; a host initialises a context from one thread at a time.

#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"

// The signature of InitLibrary and of the init entries of built-in parts.
typedef int (*InitLibraryFunction)(dynamic_context_t* context, const VEXAllocator* allocator,
                                   PluginLocation* locations, uint32_t count);

// The four version exports of a library; the layout of PluginLocation with an unused path.
struct LibraryVersionInfo {
    uint32_t library_id;
    const char* path;
    uint32_t major;
    uint32_t minor;
    uint32_t crfix;
};

// A step run on a library the loader has just opened, before its version check: 0 lets the load go
// on, anything else fails it (the step logs why). One per module, null (none) unless installed.
typedef int (*PluginOpenedStep)(const VEXAllocator* allocator, const char* path);
void set_plugin_opened_step(PluginOpenedStep step);

int load_plugin_library(dynamic_context_t* context, const VEXAllocator* allocator, uint32_t library_id,
                        const char* entry_name, PluginLocation* locations, uint32_t count);
int init_builtin_library(dynamic_context_t* context, const VEXAllocator* allocator, uint32_t library_id,
                         InitLibraryFunction init, PluginLocation* locations, uint32_t count);
// 0 when all four exports were found and called; 1 at the first missing one, the later fields
// left as they were.
int read_library_version_exports(void* handle, LibraryVersionInfo* info);
bool library_versions_equal(const LibraryVersionInfo& a, const LibraryVersionInfo& b);
void report_dlopen_error(const char* path);
