// The engine library's five exports.

#include <new>

#include "BuiltinParts.h"
#include "CFLibraryInterface.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "EngineInterface.h"
#include "VEXDNSResolver.h"
#include "plugin/PluginLoader.h"
#include "vex_export.h"

namespace {

constexpr uint32_t kCodepageLibraryId = 8;

// Has the shape context_register_interface is given for making the interface. The first allocator
// argument supplies the memory, the second goes to the constructor.
PluginInterface* CreateEngineInterface(const VEXAllocator* allocator, dynamic_context_t* context) {
    return vex::NewOrThrow<EngineInterface>(allocator, allocator, context);
}

}  // namespace

int RegisterEngineInterface(dynamic_context_t* context) {
    return context_register_interface(context, kEngineInterfaceId, kEngineLibraryId, CreateEngineInterface);
}

VEX_EXPORT_C int LibraryId() { return kEngineLibraryId; }
VEX_EXPORT_C int LoaderVersionMajor() { return 6; }
VEX_EXPORT_C int LoaderVersionMinor() { return 1; }
VEX_EXPORT_C int LoaderVersionCrFix() { return 1; }

// Returns 0 on failure, and the first step that answers 0 or null ends the start-up. The globals
// are set up before the libraries, and the engine's own interface is registered last, once its
// library slot is known to exist in the context.
VEX_EXPORT_C int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                             uint32_t count) {
    if (!init_library_globals(context, allocator)) return 0;
    if (load_plugin_library(context, allocator, kCodepageLibraryId, "InitLibrary", locations, count) == 0) return 0;
    if (init_builtin_library(context, allocator, 1, CFLibraryInitCallback, locations, count) == 0) return 0;
    if (init_builtin_library(context, allocator, 2, IVHLibraryInitCallback, locations, count) == 0) return 0;
    if (init_builtin_library(context, allocator, 4, VEXDNSResolverLibraryInit, locations, count) == 0) return 0;
    if (context_get_library_slot(context, kEngineLibraryId) == nullptr) return 0;
    // Creation reports errors by throwing, so a VEXErrorException is turned into the same 0 the
    // earlier steps use.
    try {
        return RegisterEngineInterface(context);
    } catch (const VEXErrorException&) {
        return 0;
    }
}
