#include "DIdavo/DynamicContext.h"

PluginInterface* context_find_interface(const dynamic_context_t* context, uint64_t interface_id) {
    if (context == nullptr || context->interfaces == nullptr) return nullptr;
    for (uint32_t i = 0; i < context->interface_count; ++i) {
        const InterfaceEntry* entry = context->interfaces[i];
        if (entry != nullptr && entry->interface_id == interface_id && entry->object != nullptr) return entry->object;
    }
    return nullptr;
}

bool init_library_globals(const dynamic_context_t* context, const VEXAllocator* allocator) {
    if (context == nullptr) return false;
    vex_set_log_level(static_cast<int>(context->log_level));
    vex_set_log_callback(context->log_callback);
    vex_set_allocator(allocator);
    vex_log_flood("Internal variables inited");
    return true;
}
