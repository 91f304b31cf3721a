/*
 * Scans a context's interface table linearly; callers get the stored pointer itself.
 */
#include "older_engine/context_interface.h"

PluginInterface* FindContextInterface(const dynamic_context_t* context, uint64_t interface_id) {
    if (context == nullptr || context->interfaces == nullptr || context->interface_count == 0) return nullptr;
    for (uint32_t i = 0; i < context->interface_count; ++i) {
        const InterfaceEntry* entry = context->interfaces[i];
        // Empty slots are skipped, so a gap does not hide later entries.
        if (entry != nullptr && entry->interface_id == interface_id) return entry->object;
    }
    return nullptr;
}
