/*
 * Registers the image-signature interface with the engine's library context and creates and
 * destroys its bases. Objects are built in place in memory from the caller's allocator, so they
 * must go back through the matching destroy call and not through delete.
 */
#include "BuiltinParts.h"

#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "plugin/PluginLoader.h"

namespace {

constexpr uint32_t kImageSignatureLibraryId = 2;
constexpr uint32_t kCodepageLibraryId = 8;
constexpr uint64_t kImageSignatureInterfaceId = 205020000;

PluginInterface* CreateImageSignatureInterface(const VEXAllocator* allocator, dynamic_context_t* context) {
    void* memory = VEXMalloc(allocator, sizeof(IVHLibraryInterface));
    if (memory == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    return new (memory) IVHLibraryInterface(allocator, context);
}

}  // namespace

// Reports a null argument or lack of memory by returning null, whereas the interface factory above
// throws.
IVHBase* IVHLibraryInterface::CreateBase(fstorage* storage, const VEXAllocator* allocator, int mode) {
    if (storage == nullptr || allocator == nullptr) return nullptr;
    void* memory = VEXMalloc(allocator, sizeof(Base));
    if (memory == nullptr) return nullptr;
    auto* base = new (memory) Base;
    base->allocator = allocator;
    return base;
}

void IVHLibraryInterface::DestroyBase(IVHBase* base) {
    if (base == nullptr) return;
    auto* own = static_cast<Base*>(base);
    // The allocator is read before the destructor runs, because it is stored in the object being
    // destroyed.
    const VEXAllocator* allocator = own->allocator;
    own->~Base();
    VEXFree(allocator, own);
}

// Returns 0 when the globals fail to initialise or the library has no slot; registration comes
// last, as it needs both.
int IVHLibraryInitCallback(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                           uint32_t count) {
    if (!init_library_globals(context, allocator)) return 0;
    if (context_get_library_slot(context, kImageSignatureLibraryId) == nullptr) return 0;
    return context_register_interface(context, kImageSignatureInterfaceId, kImageSignatureLibraryId,
                                      CreateImageSignatureInterface);
}
