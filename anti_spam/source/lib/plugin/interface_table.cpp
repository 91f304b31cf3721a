/*
 * Adds an interface object to a context's table unless the id already has one. The table grows by
 * a slot, a zero-filled entry goes into it, and the factory then makes the object. The count rises
 * last, so a failure on the way leaves the counted entries as they were.
 */
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DIdavo/VexMemory.h"
#include "plugin/PluginInterface.h"

int context_register_interface(dynamic_context_t* context, uint64_t interface_id, uint32_t library_id,
                               CreateInterfaceFunction create) {
    if (context == nullptr || context->allocator == nullptr) return 0;
    const VEXAllocator* allocator = context->allocator;
    if (context->interfaces == nullptr) context->interface_count = 0;
    for (uint32_t i = 0; i < context->interface_count; ++i) {
        const InterfaceEntry* entry = context->interfaces[i];
        if (entry != nullptr && entry->interface_id == interface_id && entry->object != nullptr) {
            vex_log_flood("Interface already created");
            return 1;
        }
    }
    const uint32_t count = context->interface_count;
    InterfaceEntry** grown = vex::ResizeArray(allocator, context->interfaces, count + size_t{1});
    if (grown == nullptr) {
        vex_log_error("Not enough memory");
        return 0;
    }
    // Resizing may have moved the array, so the new pointer is kept even if a later step fails.
    // The spare slot then lies past interface_count, and the next call resizes to the same length.
    context->interfaces = grown;
    auto* entry = static_cast<InterfaceEntry*>(VEXCalloc(allocator, sizeof(InterfaceEntry)));
    if (entry == nullptr) {
        vex_log_error("Not enough memory");
        return 0;
    }
    entry->interface_id = interface_id;
    grown[count] = entry;
    try {
        entry->object = create(allocator, context);
    } catch (...) {
        // The exception goes on to the caller, so the entry is released here first.
        VEXFree(allocator, entry);
        throw;
    }
    if (entry->object == nullptr) {
        VEXFree(allocator, entry);
        vex_log_error("Can't create interface with id:%u)", library_id);
        return 0;
    }
    // Counted only once the object is in place.
    context->interface_count = count + 1;
    return 1;
}
