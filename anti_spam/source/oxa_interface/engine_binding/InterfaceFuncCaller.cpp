// The walk from a handle to the engine interface, and the log level that rides along with it.

#include "EngineBinding.h"
#include "plugin/PluginInterface.h"

namespace engine_binding {

// A cast from void* adjusts nothing, so the pointer must be the address of the
// AbstractInterfaceImpl part itself. The vptr check is off because it relies on type information
// that may not match for an object built in another library.
__attribute__((no_sanitize("vptr"))) const VEXAllocator* ObjectAllocator(void* object) {
    return static_cast<AbstractInterfaceImpl*>(object)->GetAllocator();
}

__attribute__((no_sanitize("vptr"))) dynamic_context_t* ObjectContext(void* object) {
    return static_cast<AbstractInterfaceImpl*>(object)->GetContext();
}

__attribute__((no_sanitize("vptr"))) void ObjectSetLogLevel(PluginInterface* object, int level) {
    object->SetLogLevel(level);
}

__attribute__((no_sanitize("vptr"))) const char* ObjectVersionText(PluginInterface* object) {
    return PluginVersionPart(object)->Text();
}

const InterfaceEntry* FindEngineEntry(const dynamic_context_t* context) {
    if (context == nullptr || context->interfaces == nullptr) {
        return nullptr;
    }
    // Empty slots in the table are skipped, so an entry may be null without ending the search.
    for (uint32_t i = 0; i < context->interface_count; ++i) {
        const InterfaceEntry* entry = context->interfaces[i];
        if (entry != nullptr && entry->interface_id == kEngineInterfaceId) {
            return entry;
        }
    }
    return nullptr;
}

// The cast is unchecked; the entry's interface id is the only evidence of the object's type.
__attribute__((no_sanitize("vptr"))) EngineInterface* FindEngine(const dynamic_context_t* context) {
    const InterfaceEntry* entry = FindEngineEntry(context);
    return entry != nullptr && entry->object != nullptr ? static_cast<EngineInterface*>(entry->object)
                                                        : nullptr;
}

EngineInterface* EngineForHandle(void** handle) {
    if (handle == nullptr) {
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    }
    if (*handle == nullptr) {
        vex_log_error("Engine is not initialized correctly");
        throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
    }
    // A null context passes through here without effect and is then reported by the failed engine
    // lookup.
    PropagateLogLevel(ObjectContext(*handle));
    EngineInterface* engine = FindEngine(ObjectContext(*handle));
    if (engine == nullptr) {
        vex_log_error("Can't query Engine interface");
        throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
    }
    return engine;
}

}  // namespace engine_binding

// Sets only the process level. EngineForHandle brings a context up to date when it is next used.
int SetLogLevel(int level) {
    vex_set_log_level(level);
    return 0;
}

int PropagateLogLevel(dynamic_context_t* context) {
    const int level = vex_get_log_level();
    // The context remembers the level it last handed out, so an unchanged level costs one
    // comparison per call and no walk over the table.
    if (context == nullptr || context->log_level == static_cast<uint32_t>(level)) {
        return 0;
    }
    if (context->interfaces != nullptr) {
        for (uint32_t i = 0; i < context->interface_count; ++i) {
            const InterfaceEntry* entry = context->interfaces[i];
            if (entry != nullptr && entry->object != nullptr) {
                engine_binding::ObjectSetLogLevel(entry->object, level);
            }
        }
    }
    // Recorded after the objects have been told, so the stored value matches what they received.
    context->log_level = static_cast<uint32_t>(level);
    return 0;
}
