/*
 * Brings a library into a context: takes its slot, opens the file if the slot has no handle yet,
 * compares its version exports with the location array and calls its InitLibrary. The slot keeps
 * the handle between calls, so a repeated load skips the opening but runs the comparison and the
 * initialisation again. Built-in parts go straight to their init function and share the same
 * reading of its result.
 */
#include "plugin/PluginLoader.h"

#include <dlfcn.h>

#include "DIdavo/vex_log.h"
#include "plugin/PluginInterface.h"

namespace {

typedef int (*VersionExport)();

// Only the low byte counts: 0x101 is a success, but 0x100 is a failure although it is not zero.
bool InitSucceeded(int result) { return (result & 0xff) != 0; }

PluginOpenedStep opened_step = nullptr;

}  // namespace

// The release store pairs with the acquire load in load_plugin_library, so a loader that sees the
// step also sees what was written before it was installed.
void set_plugin_opened_step(PluginOpenedStep step) { __atomic_store_n(&opened_step, step, __ATOMIC_RELEASE); }

void report_dlopen_error(const char* path) {
    // dlerror clears the pending error as it returns it, so it is called once and its result kept;
    // null means there was none.
    const char* reason = dlerror();
    vex_log_error("Error loading library %s : %hs", path, reason != nullptr ? reason : "");
}

bool library_versions_equal(const LibraryVersionInfo& a, const LibraryVersionInfo& b) {
    return a.library_id == b.library_id && a.major == b.major && a.minor == b.minor && a.crfix == b.crfix;
}

int read_library_version_exports(void* handle, LibraryVersionInfo* info) {
    struct Export {
        const char* name;
        uint32_t* field;
    } exports[] = {
        {"LibraryId", &info->library_id},
        {"LoaderVersionMajor", &info->major},
        {"LoaderVersionMinor", &info->minor},
        {"LoaderVersionCrFix", &info->crfix},
    };
    // The order of the table decides what is filled in: if LoaderVersionCrFix is missing, the id,
    // major and minor have already been written when 1 is returned.
    for (const Export& e : exports) {
        vex_log_debug("Resolving function: %hs", e.name);
        auto function = reinterpret_cast<VersionExport>(dlsym(handle, e.name));
        if (function == nullptr) {
            vex_log_debug("No function with name %hs was found. New library will be copied during database compilation",
                          e.name);
            return 1;
        }
        *e.field = static_cast<uint32_t>(function());
    }
    return 0;
}

int load_plugin_library(dynamic_context_t* context, const VEXAllocator* allocator, uint32_t library_id,
                        const char* entry_name, PluginLocation* locations, uint32_t count) {
    (void)entry_name;
    if (locations == nullptr && count == 0) {
        vex_log_error("No information about plugins location specified");
        return 0;
    }
    LibraryEntry* entry = context_get_library_slot(context, library_id);
    if (entry == nullptr) {
        vex_log_error("Can't get functions for library,id:%i", library_id);
        return 0;
    }
    // An id without an element in the array has no path either; never read past the array.
    const PluginLocation* location = locations != nullptr && library_id < count ? &locations[library_id] : nullptr;
    // A known path is needed just for opening. With a handle already in the slot, a call whose
    // array has no element for the id still gets as far as InitLibrary.
    if (entry->handle == nullptr) {
        if (location == nullptr || location->path == nullptr) {
            vex_log_error("Not specified path to Library with ID = %d\n", library_id);
            return 0;
        }
        vex_log_debug("Loading library: %s", location->path);
        // RTLD_NOW binds the library's functions at once, so an unresolved one makes the opening
        // fail here and not at a later call.
        entry->handle = dlopen(location->path, RTLD_NOW);
        if (entry->handle == nullptr) {
            report_dlopen_error(location->path);
            return 0;
        }
        // The handle stays in the context even when the step refuses; destroying it closes it.
        PluginOpenedStep step = __atomic_load_n(&opened_step, __ATOMIC_ACQUIRE);
        if (step != nullptr && step(allocator, location->path) != 0) return 0;
    }
    LibraryVersionInfo own{};
    // Versions are compared only when the four exports answered and the array has an element for
    // the id; otherwise loading goes on without the comparison.
    if (read_library_version_exports(entry->handle, &own) == 0 && location != nullptr) {
        LibraryVersionInfo recorded{location->library_id, nullptr, location->major, location->minor, location->crfix};
        if (!library_versions_equal(own, recorded)) {
            vex_log_error("Qdrlist description doesn't corresponds to dll: %d,%d,%d,%d\n", own.library_id, own.major,
                          own.minor, own.crfix);
            return 0;
        }
    }
    auto init = reinterpret_cast<InitLibraryFunction>(dlsym(entry->handle, "InitLibrary"));
    if (init == nullptr) {
        vex_log_error("Incorrect initialization function");
        return 0;
    }
    int result = init(context, allocator, locations, count);
    if (InitSucceeded(result)) return result;
    // A failed initialisation is logged only if a location array was passed; the caller gets 0
    // either way.
    if (locations != nullptr) vex_log_error("Error initialising library : %d", library_id);
    return 0;
}

int init_builtin_library(dynamic_context_t* context, const VEXAllocator* allocator, uint32_t library_id,
                         InitLibraryFunction init, PluginLocation* locations, uint32_t count) {
    if (init == nullptr) {
        vex_log_error("Incorrect initialization function");
        return 0;
    }
    int result = init(context, allocator, locations, count);
    if (InitSucceeded(result)) return result;
    if (locations != nullptr) vex_log_error("Error initialising library : %d", library_id);
    return 0;
}
