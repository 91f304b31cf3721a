// Checks raw message bytes with a session whose rules do nothing: the MIME parsing, the content
// interpreter and the check context's construction and results see hostile input.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "DIdavo/DynamicContext.h"
#include "EngineInterface.h"
#include "EngineRecords.h"
#include "plugin/PluginLoader.h"
#include "testing/bases/base_builder.h"

extern "C" int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator,
                           PluginLocation* locations, uint32_t count);

namespace {

// The first chunk carries an option table because a base whose first chunk defines none does not
// open. Interpret is the function a check calls, and here it returns at once.
void WriteBase(const std::string& path) {
    vextest::BaseBuilder()
        .RuleChunks({"OptionsDefault = {{key = 'k', id = 1, default = 0}}\nfunction PreprocessDNS(ctx) end",
                     "function Interpret(ctx) end"})
        .Write(path);
}

// Holds one library context, database and session for the whole run. A setup step that fails
// aborts, since no input could be checked after it.
struct Engine {
    EngineInterface* engine = nullptr;
    void* database = nullptr;
    void* session = nullptr;

    Engine() {
        const VEXAllocator* allocator = vex_default_allocator();
        dynamic_context_t* context = CreateDynamicContext(allocator);
        context->log_level = 0;
        const uint32_t count = 17;
        context->plugin_locations =
            static_cast<PluginLocation*>(VEXCalloc(allocator, count * sizeof(PluginLocation)));
        context->plugin_location_count = count;
        const std::string codepage = std::string(VEX_DIST_DIR) + "/transcode-6-1-1-27";
        // Slot 8 is the one location filled in; the other sixteen stay as VEXCalloc left them.
        context->plugin_locations[8] = PluginLocation{8, VEXStrdup(allocator, codepage.c_str()), 6, 1, 1};
        // Zero means failure here, unlike the engine calls below, where zero is success.
        if (InitLibrary(context, allocator, context->plugin_locations, count) == 0)
            abort();
        engine = static_cast<EngineInterface*>(context_find_interface(context, kEngineInterfaceId));
        // The folder stays: the database keeps its statistics file beside the base.
        char folder[] = "/tmp/vex-check-fuzz-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            abort();
        context->base_path = VEXStrdup(allocator, folder);
        const std::string base = std::string(folder) + "/base.fs";
        WriteBase(base);
        if (engine->DataBaseOpen(allocator, base.c_str(), &database) != 0)
            abort();
        if (engine->SessionCreate(&database, nullptr, &session) != 0)
            abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept, so later inputs are checked by a session that has already
    // handled others.
    static Engine engine;
    EngineCheckOptions options = MimeCheckOptions();
    options.check_timeout = 1000;
    // The data pointer may be null for an empty input, so an empty string takes its place: a null
    // message would be refused before any parsing.
    const char* bytes = size > 0 ? reinterpret_cast<const char*>(data) : "";
    const int rc = engine.engine->Check(nullptr, bytes, static_cast<uint32_t>(size), 1,
                                        static_cast<void**>(engine.session), &options, nullptr, nullptr,
                                        nullptr, nullptr);
    // A refused input is no finding, so other codes pass. After a code of 0 the session must hold
    // a result, and its absence aborts the run.
    if (rc == 0) {
        EngineCheckResult* result = nullptr;
        if (engine.engine->GetResult(static_cast<void**>(engine.session), &result) != 0 || result == nullptr)
            abort();
        MimeInfoRecord* info = nullptr;
        engine.engine->SrvGetMIMEInfoFromLastCheck(static_cast<void**>(engine.session), &info);
    }
    return 0;
}
