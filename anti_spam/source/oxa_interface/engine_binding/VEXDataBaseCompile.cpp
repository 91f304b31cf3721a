// The base compilation: the update's libraries brought into the library folder, the update's
// engine compiling into the working folder, and the result put in place of the base. Alone in its
// file, so that a test can link its own recording definition in its place.

#include <stdint.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "BaseCompile.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "EngineBinding.h"
#include "EngineRecords.h"
#include "PluginsInformation.h"
#include "VEXEngineCalls.h"

namespace {

constexpr char kName[] = "VEXDataBaseCompile";
constexpr char kTemporaryBaseName[] = "vexdb.fs.tmp";

struct PathFree {
    const VEXAllocator* allocator;
    void operator()(char* path) const { VEXFree(allocator, path); }
};

struct ContextFree {
    void operator()(dynamic_context_t* context) const { DestroyDynamicContext(context); }
};

// Throws on every failure; the libraries it replaced are put back on the way out.
void Compile(void* environment, const VEXAllocator* allocator, const char* update_dir, const char* rules_dir,
            const char* working_dir, const char* base_path, const char* library_dir, const uint32_t* flags,
            bool* created, bool* restart) {
    RenewTempDirectory(allocator, working_dir, created);

    dwc::VexPluginsInformation update(allocator);
    const int read = ReadPluginsInformationFromUpdate(allocator, update_dir, &update);
    if (read != VEX_OK) {
        vex_log_error("%hs. Error while getting info from update", kName);
        throw VEXErrorException(read);
    }
    dwc::VexPluginsInformation to_copy(allocator);
    CompareDllVersion(allocator, update, library_dir, &to_copy);
    LibraryReplacement replacement;
    CopyChangedLibraries(allocator, to_copy, update_dir, library_dir, &replacement);
    ReplaceWorkingDirInDllInfo(allocator, &update, library_dir);
    *restart = NeedsLantrelRestart(to_copy);

    {
        // The update's libraries are unmapped again before any of them is taken back.
        std::unique_ptr<dynamic_context_t, ContextFree> context(CreateDynamicContext(allocator));
        if (context == nullptr) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        // The context's own allocator: the context frees what the engine's start puts into it.
        if (!InitVEXEngine(context.get(), allocator, update)) {
            vex_log_error("%hs. Error during libraries initializations", kName);
            throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
        }
        EngineInterface* engine = engine_binding::FindEngine(context.get());
        if (engine == nullptr) {
            vex_log_error("%hs can't get engine interface, update corrupted", kName);
            throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
        }
        const std::unique_ptr<char, PathFree> temporary(
            JoinLibraryPath(allocator, working_dir, kTemporaryBaseName, sizeof kTemporaryBaseName - 1),
            PathFree{allocator});
        const int compiled = engine_binding::CallEngine(
            engine, &EngineInterface::DataBaseCompile, environment, update_dir, rules_dir, working_dir,
            static_cast<const char*>(temporary.get()), reinterpret_cast<const int32_t*>(flags),
            static_cast<uint8_t>(*restart ? 1 : 0));
        if (compiled != VEX_OK) {
            throw VEXErrorException(compiled);
        }
        SavePluginsInformationToFStorage(allocator, temporary.get(), update);
        ReplaceBase(allocator, temporary.get(), base_path);
    }
    replacement.Commit();
}

}  // namespace

int VEXDataBaseCompile(void* environment, const char* update_dir, const char* rules_dir,
                       const char* working_dir, const char* base_path, const char* library_dir,
                       const uint32_t* flags) {
    if (update_dir == nullptr || working_dir == nullptr || base_path == nullptr || flags == nullptr) {
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    if (library_dir == nullptr) {
        vex_log_error("Argument out_dll_dir_path == NULL. It is not valid when shared mode");
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    const VEXAllocator* allocator =
        environment != nullptr ? static_cast<const DataBaseCompileParameters*>(environment)->allocator : nullptr;
    if (allocator == nullptr) {
        allocator = vex_get_allocator();
    }
    bool created = false;
    bool restart = false;
    try {
        Compile(environment, allocator, update_dir, rules_dir, working_dir, base_path, library_dir, flags, &created,
                &restart);
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: VEXErrorException: %hs", kName, e.what());
        return e.code;
    } catch (const std::exception& e) {
        vex_log_error("%hs: std exception: %hs", kName, e.what());
        return VEX_ERROR_INTERNAL;
    } catch (...) {
        vex_log_error("%hs: unknown exception catched", kName);
        return VEX_ERROR_INTERNAL;
    }
    if (created) {
        vex_log_debug("Deleting previously created directory:%s", working_dir);
        // A folder that is not empty stays.
        rmdir(working_dir);
    }
    vex_log_info("%hs (%d). Lantrel needs restart: %hs", kName, 0, restart ? "yes" : "no");
    return VEX_OK;
}
