/*
 * Hands an update's configuration texts to the checksum library found in the context, first
 * generation before second. Each text goes with the path of its map file, taken from the context
 * or a default name.
 */
#include "ChecksumConfiguration.h"

#include "DIdavo/vex_log.h"
#include "older_engine/context_interface.h"
#include "pqm/pqm_library_interface.h"

int ApplyChecksumConfiguration(const dynamic_context_t* context, const PqmResolverContext* resolver,
                               const ChecksumConfigTexts& texts) {
    if (texts.pqm == nullptr && texts.pqm2 == nullptr) return 0;
    // The lookup gives null for a null context, so past the check below the context can be
    // dereferenced.
    PluginInterface* library = FindContextInterface(context, kPqmLibraryInterfaceId);
    if (library == nullptr) {
        vex_log_debug("%hs: no checksum library, the configuration is not applied", "ApplyChecksumConfiguration");
        return 0;
    }
    if (texts.pqm != nullptr) {
        const char* path = context->map_file_path_v1 != nullptr ? context->map_file_path_v1 : "pqm.map";
        const int result = CallSlot<int>(library, kPqmMakeMapFromText, resolver, texts.pqm, texts.pqm_length, path);
        if (result < 0) {
            vex_log_error("%hs: checksum configuration not applied: %d", "ApplyChecksumConfiguration", result);
            // Returning here means the second-generation text is not handed on either.
            return result;
        }
    }
    if (texts.pqm2 != nullptr) {
        const char* path = context->map_file_path_v2 != nullptr ? context->map_file_path_v2 : "pqm2.map";
        // The resolver's allocator wins; the context's own serves when there is no resolver or it
        // carries none.
        const VEXAllocator* allocator =
            resolver != nullptr && resolver->allocator != nullptr ? resolver->allocator : context->allocator;
        const int result = CallSlot<int>(library, kPqmMakeMap2FromText, allocator, texts.pqm2,
                                            texts.pqm2_length, path);
        if (result < 0)
            vex_log_warning("%hs: second-generation checksum configuration not applied: %d",
                            "ApplyChecksumConfiguration", result);
    }
    return 0;
}
