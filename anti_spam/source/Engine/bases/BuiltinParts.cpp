/*
 * Hooks the image-signature part into a dynamic context: the init callback sets up the library
 * globals, checks that the library's slot exists and then registers the factory that builds the
 * IVHLibraryInterface.
 */
#include "BuiltinParts.h"

#include <new>
#include <string>

#include "DIdavo/EString.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "plugin/PluginLoader.h"

namespace {

constexpr uint32_t kImageSignatureLibraryId = 2;

PluginInterface* CreateImageSignatureInterface(const VEXAllocator* allocator, dynamic_context_t* context) {
    return vex::NewOrThrow<IVHLibraryInterface>(allocator, allocator, context);
}

}  // namespace

int IVHLibraryInitCallback(dynamic_context_t* context, const VEXAllocator* allocator,
                           PluginLocation* locations, uint32_t count) {
    if (!init_library_globals(context, allocator))
        return 0;
    // A missing slot returns 0 like failed globals, so the factory is not registered in either
    // case.
    if (context_get_library_slot(context, kImageSignatureLibraryId) == nullptr)
        return 0;
    return context_register_interface(context, kIVHInterfaceId, kImageSignatureLibraryId,
                                      CreateImageSignatureInterface);
}
