// An engine of the older generation in miniature: its InitLibrary installs the checksum step in
// this module's own loader and binds technology library 3 with it.

#include "DIdavo/DynamicContext.h"
#include "older_engine/library_checksum.h"
#include "plugin/PluginLoader.h"
#include "vex_export.h"

VEX_EXPORT_C int LibraryId() { return 16; }
VEX_EXPORT_C int LoaderVersionMajor() { return 5; }
VEX_EXPORT_C int LoaderVersionMinor() { return 7; }
VEX_EXPORT_C int LoaderVersionCrFix() { return 0; }

VEX_EXPORT_C int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                             uint32_t count) {
    if (!init_library_globals(context, allocator)) return 0;
    InstallLibraryChecksumStep();
    return load_plugin_library(context, allocator, 3, "InitLibrary", locations, count);
}
