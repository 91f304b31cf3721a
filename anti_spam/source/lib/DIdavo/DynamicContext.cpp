/*
 * Creates, fills and tears down the context that carries settings, plugin interfaces and loaded
 * libraries. Paths go from SetDynamicContextPaths into process-wide strings, and
 * CreateDynamicContext copies them, with the current log settings, into a zeroed context.
 * init_library_globals goes the other way, from a context into the logging and allocator globals.
 * The strings have no lock, so paths must be set before other threads create contexts.
 */
#include "DIdavo/DynamicContext.h"

#include <dlfcn.h>

#include <string>

#include "plugin/PluginInterface.h"

namespace {

// Written by the wrapper before it creates contexts; an empty text means not set.
std::string g_map_file_path_v1;
std::string g_map_file_path_v2;
std::string g_service_directory;

// A copy of a set path; false only when memory ran out.
bool CopySetting(const VEXAllocator* allocator, const std::string& setting, char** out) {
    // An unset path leaves the field as it was, which is null in a freshly zeroed context.
    if (setting.empty()) return true;
    *out = VEXStrdup(allocator, setting.c_str());
    return *out != nullptr;
}

}  // namespace

PluginInterface* context_find_interface(const dynamic_context_t* context, uint64_t interface_id) {
    if (context == nullptr || context->interfaces == nullptr) return nullptr;
    for (uint32_t i = 0; i < context->interface_count; ++i) {
        const InterfaceEntry* entry = context->interfaces[i];
        // The first usable match wins. An entry without an object is passed over, so a later one
        // with the same id can still be found.
        if (entry != nullptr && entry->interface_id == interface_id && entry->object != nullptr) return entry->object;
    }
    return nullptr;
}

bool init_library_globals(const dynamic_context_t* context, const VEXAllocator* allocator) {
    if (context == nullptr) return false;
    // Level and callback are set before the message below, so that it already follows the
    // context's settings.
    vex_set_log_level(static_cast<int>(context->log_level));
    vex_set_log_callback(context->log_callback);
    vex_set_allocator(allocator);
    vex_log_flood("Internal variables inited");
    return true;
}

void SetDynamicContextPaths(const char* map_file_path_v1, const char* map_file_path_v2,
                            const char* service_directory) {
    // Null turns into an empty text, so it clears an earlier setting. Contexts created before keep
    // their own copies.
    g_map_file_path_v1 = map_file_path_v1 != nullptr ? map_file_path_v1 : "";
    g_map_file_path_v2 = map_file_path_v2 != nullptr ? map_file_path_v2 : "";
    g_service_directory = service_directory != nullptr ? service_directory : "";
}

dynamic_context_t* CreateDynamicContext(const VEXAllocator* allocator) {
    if (allocator == nullptr) {
        vex_log_error("%hs NULL allocator passed to function", "CreateDynamicContext");
        return nullptr;
    }
    // Zeroed memory matters: DestroyDynamicContext tells from null pointers and zero counts what
    // was never filled in.
    auto* context = static_cast<dynamic_context_t*>(VEXCalloc(allocator, sizeof(dynamic_context_t)));
    if (context == nullptr) {
        vex_log_error("%hs no memory", "CreateDynamicContext");
        return nullptr;
    }
    context->allocator = allocator;
    // The chain stops at the first failed copy. The fields after it are still null, so the
    // half-built context can go through the normal destroy path, provided the allocator's free
    // accepts null.
    if (!CopySetting(allocator, g_map_file_path_v1, &context->map_file_path_v1) ||
        !CopySetting(allocator, g_map_file_path_v2, &context->map_file_path_v2) ||
        !CopySetting(allocator, g_service_directory, &context->service_directory)) {
        vex_log_error("%hs no memory", "CreateDynamicContext");
        DestroyDynamicContext(context);
        return nullptr;
    }
    context->log_level = static_cast<uint32_t>(vex_get_log_level());
    context->log_callback = vex_get_log_callback();
    return context;
}

void DestroyDynamicContext(dynamic_context_t* context) {
    if (context == nullptr) return;
    const VEXAllocator* allocator = context->allocator;
    // Objects go before the libraries are closed, since the code that PluginDestroy runs may live
    // in one of them. Each object's memory is then returned separately, so it must come from the
    // context's allocator.
    if (context->interfaces != nullptr) {
        for (uint32_t i = 0; i < context->interface_count; ++i) {
            InterfaceEntry* entry = context->interfaces[i];
            if (entry == nullptr) continue;
            if (entry->object != nullptr) {
                // Slot 0 of the primary part, whatever the concrete class.
                PluginDestroy(entry->object);
                VEXFree(allocator, entry->object);
            }
            VEXFree(allocator, entry);
        }
        VEXFree(allocator, context->interfaces);
    }
    context->interfaces = nullptr;
    context->interface_count = 0;
    if (context->libraries != nullptr) {
        for (uint32_t i = 0; i < context->library_count; ++i) {
            LibraryEntry* entry = context->libraries[i];
            if (entry == nullptr) continue;
            if (entry->handle != nullptr) dlclose(entry->handle);
            VEXFree(allocator, entry);
        }
        VEXFree(allocator, context->libraries);
    }
    context->libraries = nullptr;
    context->library_count = 0;
    VEXFree(allocator, context->base_path);
    VEXFree(allocator, context->map_file_path_v1);
    VEXFree(allocator, context->map_file_path_v2);
    VEXFree(allocator, context->service_directory);
    VEXFree(allocator, context->version_text);
    if (context->plugin_locations != nullptr) {
        for (int32_t i = 0; i < context->plugin_location_count; ++i) VEXFree(allocator, context->plugin_locations[i].path);
        VEXFree(allocator, context->plugin_locations);
    }
    // The context itself goes last, because the arrays and texts above are reached through it.
    VEXFree(allocator, context);
}
