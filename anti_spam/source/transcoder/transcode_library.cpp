// The library's entry points and the interface object's own operations.

#include <new>
#include <string.h>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "codepages.h"
#include "transcode_object.h"
#include "vex_export.h"

namespace {

// One number serves twice in InitLibrary: it is the slot looked up in the context and the library
// id given with the interface registration, so both calls must keep using this constant.
constexpr uint32_t kLibraryId = 8;

// Tests build an older release of the library to replace.
#ifndef VEX_TRANSCODE_CRFIX
#define VEX_TRANSCODE_CRFIX 1
#endif

// Registered by its primary base, through which every caller reaches it.
PluginInterface* MakeInterface(const VEXAllocator* allocator, dynamic_context_t* context) {
    // The first allocator argument is for the object's own memory; the remaining two go to its
    // constructor.
    auto* object = vex::NewOrThrow<TranscodeInterface>(allocator, allocator, context);
    // The static_cast picks the transcode_interface subobject and adjusts the address if need be;
    // the reinterpret_cast after it only changes the type. Casting straight from the object would
    // skip that adjustment.
    return reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(object));
}

}  // namespace

VEX_EXPORT_C int LibraryId() { return kLibraryId; }
VEX_EXPORT_C int LoaderVersionMajor() { return 6; }
VEX_EXPORT_C int LoaderVersionMinor() { return 1; }
VEX_EXPORT_C int LoaderVersionCrFix() { return VEX_TRANSCODE_CRFIX; }

VEX_EXPORT_C int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* plugin_info,
                             uint32_t plugin_count) {
    // The globals come first, then the slot check, then registration. A failure returns 0 before
    // the later steps run, so nothing is registered for a context without this library's slot.
    if (!init_library_globals(context, allocator)) return false;
    if (context_get_library_slot(context, kLibraryId) == nullptr) return false;
    // What is registered is the factory, not an object; each call of MakeInterface makes a new
    // TranscodeInterface.
    return context_register_interface(context, TRANSCODE_INTERFACE_ID, kLibraryId, MakeInterface);
}

TranscodeInterface::TranscodeInterface(const VEXAllocator* allocator, dynamic_context_t* context)
    : TranscodeAllocatorHolder(allocator), ContextHolder(context) {
    // Runs after the bases are built and pairs with the release in the destructor, so each living
    // object accounts for one acquire.
    transcode::registry_acquire();
}

TranscodeInterface::~TranscodeInterface() { transcode::registry_release(); }

int TranscodeInterface::ConverterInit(transcode_request_t* request) {
    // Clears every field, so call it before filling the request in, not after. ReleaseOffsets on a
    // request just cleared returns without freeing, as its pointers are null.
    memset(request, 0, sizeof(*request));
    return 0;
}

void TranscodeInterface::ReleaseOffsets(transcode_request_t* request) {
    if (request == nullptr || request->offsets_out == nullptr || request->allocator == nullptr) return;
    // Frees with the request's allocator, not the object's. The caller's pointer keeps its old
    // value, so it must not be used or released again.
    VEXFree(request->allocator, *request->offsets_out);
}

void TranscodeInterface::Convert(transcode_request_t* request) { transcode::convert(request); }

int TranscodeInterface::CodepageId(const char* name) { return transcode::cp_name_to_id(name); }

const char* TranscodeInterface::CodepageName(int id) { return transcode::cp_id_to_name(id); }

