#pragma once

// The wrapper's process-wide engine settings, the binding of engine libraries into a library
// context from plug-in information, and the dispatcher through which every engine call walks
// handle -> engine object -> context -> engine interface.

#include <cstdint>
#include <exception>
#include <utility>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "EngineInterface.h"
#include "cloud_records/VexDllInfo.h"

// Engine creation: an engine error code, never an exception. A repeat must give the same
// allocator and service directory.
int VEXEngineCreate(const VEXAllocator* allocator, VEXLogCallback log_callback, const char* service_dir);
// Frees the settings VEXEngineCreate stored; the log sink and level stay. Always 0.
int VEXEngineDestroy();

// Binds the engine library (16) named in the plug-in information into the context: false when
// the binding fails; throws VEXErrorException for a bad plug-in information.
bool InitVEXEngine(dynamic_context_t* context, const VEXAllocator* allocator,
                   const dwc::VexPluginsInformation& information);
// Binds the real-time delivery library (9) from a base's plug-in information; throws on failure.
void BindLantrelLibrary(const VEXAllocator* allocator, dynamic_context_t* context, const char* base_path,
                        const char* working_dir);

// The wrapper's process-wide log level, picked up by each context at its next dispatched call.
int SetLogLevel(int level);
// Hands a changed process level to every interface object of the context; 0.
int PropagateLogLevel(dynamic_context_t* context);

// Engine objects and registered interface objects belong to other libraries: they are reached
// by their parts' layout, never through C++ type checks of this module.
namespace engine_binding {

inline constexpr char kCallerName[] = "InterfaceFuncCaller";

const VEXAllocator* ObjectAllocator(void* object);
dynamic_context_t* ObjectContext(void* object);
void ObjectSetLogLevel(PluginInterface* object, int level);
const char* ObjectVersionText(PluginInterface* object);

// The first entry of the table with the engine id (later ones are never looked at); null when
// there is none. The entry's object may be null.
const InterfaceEntry* FindEngineEntry(const dynamic_context_t* context);
// The engine interface of the context; null without context, table, engine entry or its object.
EngineInterface* FindEngine(const dynamic_context_t* context);

// The engine interface behind a handle: throws VEXErrorException 1 without a handle, 28 ("Engine
// is not initialized correctly") for an empty cell and 28 ("Can't query Engine interface") when
// its context has no engine. The context's log level is brought up to date on the way.
EngineInterface* EngineForHandle(void** handle);

// The operation may be one the engine interface inherits (its version part's GetVersion).
template <typename R, typename C, typename... P, typename... A>
__attribute__((no_sanitize("vptr"))) R CallEngine(EngineInterface* engine, R (C::*operation)(P...),
                                                  A&&... args) {
    return (engine->*operation)(std::forward<A>(args)...);
}

}  // namespace engine_binding

// Runs the call at a C function's boundary: the engine error exception gives its code and a
// standard exception `standard_code`, each after its line with the function's log name.
template <typename F>
int CatchToCode(const char* name, int standard_code, F&& call) {
    try {
        return call();
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: VEXErrorException: %hs", name, e.what());
        return e.code;
    } catch (const std::exception& e) {
        vex_log_error("%hs: std::exception: %hs", name, e.what());
        return standard_code;
    }
}

// One engine call through the handle: the result word starts at 0 and ends with the operation's
// code, or the engine error code of the failure, each logged under "InterfaceFuncCaller".
template <typename... P, typename... A>
void InterfaceFuncCaller(int* result, void** handle, int (EngineInterface::*operation)(P...), A&&... args) {
    // Stays 0 when an exception of neither family passes through.
    *result = VEX_OK;
    *result = CatchToCode(engine_binding::kCallerName, VEX_ERROR_INTERNAL, [&] {
        EngineInterface* engine = engine_binding::EngineForHandle(handle);
        return engine_binding::CallEngine(engine, operation, std::forward<A>(args)...);
    });
}
