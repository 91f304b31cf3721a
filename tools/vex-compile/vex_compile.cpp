// vex-compile UPDATE_FOLDER OUTPUT_FOLDER BASE_FILE [--rules FOLDER] [--flags F1 F2] [--dist FOLDER]
//             [--log LEVEL]
// Binds the engine library of the dist folder by its library id, compiles the update folder into
// the base file through the engine interface, prints the code and exits non-zero on failure.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "EngineInterface.h"
#include "EngineRecords.h"
#include "host_services.h"
#include "oxa/rtl/object.h"
#include "plugin/PluginInterface.h"
#include "plugin/PluginLoader.h"

namespace {

dynamic_context_t* volatile g_context = nullptr;

void LogToStderr(int level, const char* text, int length) {
    vex_log_write_stderr(level, text, length);
}

// The engine interface is the engine library's object: the call goes through its table alone.
__attribute__((no_sanitize("vptr"))) int CallDataBaseCompile(PluginInterface* object,
                                                             DataBaseCompileParameters* p, const char* update,
                                                             const char* rules, const char* output,
                                                             const char* base, const int32_t* flags) {
    return static_cast<EngineInterface*>(object)->DataBaseCompile(p, update, rules, output, base, flags, 0);
}

int Usage(const char* self) {
    std::fprintf(
        stderr,
        "usage: %s UPDATE_FOLDER OUTPUT_FOLDER BASE_FILE [--rules FOLDER] [--flags F1 F2] [--dist FOLDER] "
        "[--log LEVEL]\n",
        self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return Usage(argv[0]);
    const char* rules = nullptr;
    std::string dist = VEX_DIST_DIR;
    int32_t flags[2] = {0, 0};
    int level = VEX_LOG_WARNING;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rules") == 0 && i + 1 < argc) {
            rules = argv[++i];
        } else if (std::strcmp(argv[i], "--flags") == 0 && i + 2 < argc) {
            flags[0] = std::atoi(argv[++i]);
            flags[1] = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--dist") == 0 && i + 1 < argc) {
            dist = argv[++i];
        } else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
            level = std::atoi(argv[++i]);
        } else {
            return Usage(argv[0]);
        }
    }
    const VEXAllocator* allocator = vex_default_allocator();
    vex_set_log_level(level);
    vex_set_log_callback(LogToStderr);
    dynamic_context_t* context = CreateDynamicContext(allocator);
    if (context == nullptr)
        return 1;
    context->log_level = static_cast<uint32_t>(level);
    context->log_callback = LogToStderr;
    context->base_path = VEXStrdup(allocator, argv[2]);
    constexpr uint32_t kLocations = 17;
    context->plugin_locations =
        static_cast<PluginLocation*>(VEXCalloc(allocator, kLocations * sizeof(PluginLocation)));
    context->plugin_location_count = kLocations;
    context->plugin_locations[8] =
        PluginLocation{8, VEXStrdup(allocator, (dist + "/transcode-6-1-1-27").c_str()), 6, 1, 1};
    context->plugin_locations[16] =
        PluginLocation{16, VEXStrdup(allocator, (dist + "/engine-6-1-1-27").c_str()), 6, 1, 1};
    int rc = VEX_ERROR_ENGINE_INIT;
    if ((load_plugin_library(context, allocator, 16, "InitLibrary", context->plugin_locations, kLocations) &
         0xff) != 0) {
        PluginInterface* engine = context_find_interface(context, kEngineInterfaceId);
        if (engine != nullptr) {
            vextools::Locator locator;
            DataBaseCompileParameters parameters{allocator, nullptr, {nullptr, nullptr}, &locator};
            rc = CallDataBaseCompile(engine, &parameters, argv[1], rules, argv[2], argv[3], flags);
        }
    } else {
        std::fprintf(stderr, "vex-compile: the engine library of %s does not load\n", dist.c_str());
    }
    // The context and the libraries bound in it stay until the process ends: their per-thread
    // and process-wide state is the libraries' own, and unloading them first would only orphan it.
    g_context = context;
    std::printf("DataBaseCompile: %d\n", rc);
    return rc == 0 ? 0 : 1;
}
