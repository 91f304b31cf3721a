#pragma once

// The library context: the record a host hands to every engine library's InitLibrary, in which the
// libraries register the interface objects the host then calls. It crosses library boundaries, so
// the field order is binding. All of its memory comes from the allocator it holds; the engine core
// creates, fills and destroys it.

#include <stdint.h>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"

// The base of every interface object registered in a context; the engine core defines it.
class PluginInterface;

// Interface id of the code-page conversion library's interface.
constexpr uint64_t kCodepageInterfaceId = 805020000;

struct LibraryEntry {
    uint32_t library_id;
    void* handle;  // of the opened shared object; null for a built-in library
};

struct InterfaceEntry {
    PluginInterface* object;
    uint64_t interface_id;  // holds a 32-bit id
};

// Element N of the host's location array describes library id N; absent ids are zero-filled.
struct PluginLocation {
    uint32_t library_id;
    char* path;  // owned by the array
    uint32_t major;
    uint32_t minor;
    uint32_t crfix;
};

struct dynamic_context_t {
    LibraryEntry** libraries;
    uint32_t library_count;
    InterfaceEntry** interfaces;
    uint32_t interface_count;
    char* base_path;
    char* map_file_path_v1;  // cloud-checksum map files
    char* map_file_path_v2;
    uint32_t log_level;
    char* version_text;
    VEXLogCallback log_callback;
    char* service_directory;
    void* host_data;  // the host's, never freed by the context
    PluginLocation* plugin_locations;
    int32_t plugin_location_count;
    const VEXAllocator* allocator;
};

// The object registered under the id, or null when there is none (or only an entry without one).
PluginInterface* context_find_interface(const dynamic_context_t* context, uint64_t interface_id);

// A new zero-filled context on the allocator, carrying the process-wide paths that are set and
// the library's current log level and sink; null (logged) without an allocator or memory.
dynamic_context_t* CreateDynamicContext(const VEXAllocator* allocator);
// Destroys the interface objects, then closes the libraries, then frees every text, the location
// array and the context. Objects go before their libraries, whose code they run.
void DestroyDynamicContext(dynamic_context_t* context);

// The process-wide paths that CreateDynamicContext copies into each new context (the two
// cloud-checksum map files and the service directory). Only the engine object wrapper sets them;
// a null text clears one. Set before contexts are made, from one thread.
void SetDynamicContextPaths(const char* map_file_path_v1, const char* map_file_path_v2,
                            const char* service_directory);

// The first step of every InitLibrary: take the context's log level and sink and make the allocator
// the library's own, before anything else logs or allocates; then say so at flood level. False
// when no context was given.
bool init_library_globals(const dynamic_context_t* context, const VEXAllocator* allocator);
