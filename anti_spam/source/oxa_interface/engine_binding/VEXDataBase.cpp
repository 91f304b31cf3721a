// Loading a base into a library context of its own, freeing it, and the versions of its engine.

#include <stdio.h>
#include <string.h>

#include <memory>

#include "EngineBinding.h"
#include "PluginsInformation.h"
#include "VEXEngineCalls.h"
#include "plugin/PluginLoader.h"

namespace {

using EI = EngineInterface;
using engine_binding::CallEngine;

// The bound counts the terminator and has to stay equal to the 100 in BuildOverallVersionText's
// signature. A reference to an array takes exactly that size, so changing one of the two alone
// stops VEXDataBaseLoad from compiling.
constexpr size_t kVersionTextSize = 100;

// Turns a failed copy into an exception, so VEXDataBaseLoad can assign the result straight to a
// context field and leave the undoing to its common failure path.
char* CopyOrThrow(const VEXAllocator* allocator, const char* text) {
    char* copy = VEXStrdup(allocator, text);
    if (copy == nullptr) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    return copy;
}

}  // namespace

// Joins the version texts of the context's interfaces with ", ", in table order. A text that does
// not fit is dropped whole and the walk goes on, so a shorter one later may still get in. With
// length 90, a piece of 10 characters gives 100 and is dropped, while a following piece of 9 gives
// 99 and is added.
void BuildOverallVersionText(const dynamic_context_t* context, char (&text)[100]) {
    text[0] = '\0';
    size_t length = 0;
    bool first = true;
    for (uint32_t i = 0; context->interfaces != nullptr && i < context->interface_count; ++i) {
        const InterfaceEntry* entry = context->interfaces[i];
        if (entry == nullptr || entry->object == nullptr) {
            vex_log_debug("No interface for i = %d", static_cast<int>(i));
            continue;
        }
        const char* version = engine_binding::ObjectVersionText(entry->object);
        if (version == nullptr) {
            vex_log_debug("No version text for i = %d", static_cast<int>(i));
            continue;
        }
        char piece[kVersionTextSize];
        // snprintf cuts a long version to 99 characters with its separator, so a single oversized
        // first text still passes the check below and fills the buffer exactly.
        snprintf(piece, sizeof piece, first ? "%s" : ", %s", version);
        vex_log_flood("Version text = %hs", version);
        const size_t piece_length = strlen(piece);
        // The strict comparison keeps one byte for the terminator. The copy takes that terminator
        // along, so text is a valid string after every append.
        if (length + piece_length < kVersionTextSize) {
            memcpy(text + length, piece, piece_length + 1);
            length += piece_length;
            // Cleared on a real append and not on a skip, so the result cannot start with a
            // separator when the first interfaces have no version.
            first = false;
        } else {
            vex_log_debug("Size exceeded (%d vs %d)", static_cast<int>(length + piece_length),
                          static_cast<int>(kVersionTextSize));
        }
    }
}

// The handle given out is an allocated cell, and the engine puts its database object into that
// cell. Null arguments return before *database is touched. Any later failure leaves *database null
// with the partial work undone.
int VEXDataBaseLoad(const VEXAllocator* allocator, const char* base_path, const char* working_dir,
                    void* user_data, void*** database) {
    static const char kName[] = "VEXDataBaseLoad";
    if (base_path == nullptr || database == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (allocator == nullptr) {
        allocator = vex_get_allocator();
    }
    *database = nullptr;
    dynamic_context_t* context = nullptr;
    // The steps throw on failure and the undoing sits once, after the lambda. This is why context
    // is declared outside it and the cell is stored in *database at once.
    const int result = CatchToCode(kName, VEX_ERROR_INTERNAL, [&] {
        // The cell must start out null, because the failure path reads it to learn whether the
        // engine has already made an object.
        auto** cell = static_cast<void**>(VEXCalloc(allocator, sizeof(void*)));
        if (cell == nullptr) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        *database = cell;
        context = CreateDynamicContext(allocator);
        if (context == nullptr) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        context->host_data = user_data;
        context->base_path = CopyOrThrow(allocator, base_path);
        PluginLocation* locations = nullptr;
        uint32_t count = 0;
        PreparePluginsInformationForContext(allocator, base_path, working_dir, &locations, &count);
        context->plugin_locations = locations;
        context->plugin_location_count = static_cast<int32_t>(count);
        // The engine library has to be started before FindEngine can find an interface in this
        // context.
        if (!InitEngineLibrary(context, vex_get_allocator(), locations, count)) {
            throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
        }
        EI* engine = engine_binding::FindEngine(context);
        if (engine == nullptr) {
            throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
        }
        const int opened = CallEngine(engine, &EI::DataBaseOpen, allocator, base_path, cell);
        if (opened != VEX_OK) {
            // The engine's own code is thrown on, so a base that cannot be opened is not reported
            // as a failed engine start.
            throw VEXErrorException(opened);
        }
        char text[kVersionTextSize];
        BuildOverallVersionText(context, text);
        // The text is built in a stack buffer, so the context needs its own copy.
        context->version_text = CopyOrThrow(allocator, text);
        vex_log_debug("Overall version text = %hs", context->version_text);
        vex_log_debug(
            "Database params, saved in object. Service path: %s. Pqm1 filename: %s. Pqm2 filename: %s",
            context->service_directory, context->map_file_path_v1, context->map_file_path_v2);
        return static_cast<int>(VEX_OK);
    });
    if (result == VEX_OK) {
        return result;
    }
    // The half-made load is undone.
    void** cell = *database;
    // Once the cell holds an object, VEXDataBaseFree reaches the context through it and releases
    // object, context and cell together. Destroying the context here as well would free it twice.
    // Without an object that route is closed, so context and cell are released one by one.
    if (cell != nullptr && *cell != nullptr) {
        VEXDataBaseFree(cell);
    } else {
        if (context != nullptr) {
            DestroyDynamicContext(context);
        }
        VEXFree(allocator, cell);
    }
    *database = nullptr;
    return result;
}

// Failures are not reported, as the code from CatchToCode is dropped. An empty cell is left as it
// is, which is why the failed load frees such a cell itself.
void VEXDataBaseFree(void** database) {
    static const char kName[] = "VEXDataBaseFree";
    if (database == nullptr || *database == nullptr) {
        return;
    }
    CatchToCode(kName, VEX_ERROR_INTERNAL, [&] {
        // Context and allocator are read first, because the object they are read from is handed to
        // the engine for freeing below.
        dynamic_context_t* context = engine_binding::ObjectContext(*database);
        const VEXAllocator* allocator = engine_binding::ObjectAllocator(*database);
        if (context != nullptr) {
            if (EI* engine = engine_binding::FindEngine(context)) {
                CallEngine(engine, &EI::DataBaseFree, database);
            }
            // The engine pointer came out of this context, so the context may go only after the
            // engine has finished with the object.
            DestroyDynamicContext(context);
        }
        if (allocator != nullptr) {
            VEXFree(allocator, database);
        }
        return static_cast<int>(VEX_OK);
    });
}

// Loads the whole base just to read its timestamp, engine library included, so a call costs as
// much as a full load. The base is freed whether or not the query succeeds.
int VEXGetDBFileInfo(const char* base_path, uint64_t* timestamp) {
    static const char kName[] = "VEXGetDBFileInfo";
    return CatchToCode(kName, VEX_ERROR_INTERNAL, [&] {
        void** database = nullptr;
        const int loaded = VEXDataBaseLoad(vex_get_allocator(), base_path, nullptr, nullptr, &database);
        if (loaded != VEX_OK) {
            return loaded;
        }
        const int result = VEXGetDBInfo(database, timestamp);
        VEXDataBaseFree(database);
        return result;
    });
}

// The three numbers are preset to 6.1.1, which is what the caller keeps when no engine can be
// reached. Once GetVersion has returned, its numbers replace them whatever its code is.
int VEXEngineGetVersion(void** database, uint32_t* major, uint32_t* minor, uint32_t* crfix,
                        const char** text) {
    static const char kName[] = "VEXEngineGetVersion";
    if (major == nullptr || minor == nullptr || crfix == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    *major = 6;
    *minor = 1;
    *crfix = 1;
    return CatchToCode(kName, VEX_ERROR_UNSPECIFIED, [&] {
        dynamic_context_t* context =
            database != nullptr && *database != nullptr ? engine_binding::ObjectContext(*database) : nullptr;
        // Stays empty when the database supplies a context, so that borrowed context is not
        // destroyed here. A context made for this call is destroyed on every way out, exceptions
        // included.
        std::unique_ptr<dynamic_context_t, void (*)(dynamic_context_t*)> temporary(nullptr,
                                                                                   DestroyDynamicContext);
        if (context == nullptr) {
            // Without a loaded database there are no locations to bind the engine library from.
            temporary.reset(CreateDynamicContext(vex_get_allocator()));
            if (temporary == nullptr) {
                throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            }
            if (!InitEngineLibrary(temporary.get(), vex_get_allocator(), nullptr, 0)) {
                vex_log_error("Error during libraries initializations");
                return static_cast<int>(VEX_ERROR_ENGINE_INIT);
            }
            context = temporary.get();
        }
        EI* engine = engine_binding::FindEngine(context);
        if (engine == nullptr) {
            vex_log_error("Can't query Engine interface");
            throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
        }
        // The engine reports four numbers; the fourth has no output parameter and is not passed
        // on.
        uint32_t numbers[4] = {0, 0, 0, 0};
        const int result =
            CallEngine(engine, &EI::GetVersion, &numbers[0], &numbers[1], &numbers[2], &numbers[3], text);
        *major = numbers[0];
        *minor = numbers[1];
        *crfix = numbers[2];
        return result;
    });
}

// Unlike VEXEngineGetVersion, this makes no temporary context, so it needs a loaded database.
int VEXEngineGetPluginsVersion(void** database, const char** text) {
    if (database == nullptr || *database == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    EI* engine = engine_binding::FindEngine(engine_binding::ObjectContext(*database));
    if (engine == nullptr) {
        vex_log_error("Can't query Engine interface");
        return VEX_ERROR_ENGINE_INIT;
    }
    return CallEngine(engine, &EI::GetPluginsVersion, text);
}

bool InitEngineLibrary(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation* locations,
                       uint32_t count) {
    // Just the low byte of the loader's result counts as the answer: 0x101 means success, while
    // 0x100 is masked to 0 and means failure.
    return (load_plugin_library(context, allocator, kEngineLibraryId, "InitLibrary", locations, count) &
            0xff) != 0;
}
