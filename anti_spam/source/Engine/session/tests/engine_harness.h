/*
 * Sets up the engine library inside the test process and gives tests short ways to open a base and
 * check a message on it. EngineHarness builds the context, initialises the library in it and finds
 * the engine interface there; its open methods write a base file and load it into one database
 * cell. Session then creates a session on that cell and passes messages to the engine. The order
 * is harness, base, session, and a Session must be gone before its harness, because it keeps a
 * reference to it.
 */
#pragma once

#include <dlfcn.h>
#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "EngineInterface.h"
#include "EngineRecords.h"
#include "EngineSession.h"
#include "VEXEnvelope.h"
#include "fstorage.h"
#include "plugin/PluginLoader.h"
#include "testing/bases/base_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/filterbase/filter_base_builder.h"
#include "testing/module.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

// Declared by hand with C linkage so that the unmangled name is found when linking.
extern "C" int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator,
                           PluginLocation* locations, uint32_t count);

namespace sessiontest {

// Declared ahead because the harness methods use it, while its definition stands at the end of the
// header.
extern const char kOptions[];

// The engine library initialised in-process in a context of its own, with the code-page library
// bound from the dist folder, all on a counting allocator.
class EngineHarness {
public:
    // RTLD_NODELETE keeps the code-page library mapped even after its handle is closed, so
    // addresses within it stay valid for the whole process.
    EngineHarness() : keep_(vextest::DistPath("transcode-6-1-1-27"), RTLD_NOW | RTLD_NODELETE) {
        context_ = CreateDynamicContext(alloc_);
        context_->log_level = VEX_LOG_FLOOD;
        // Set VEX_TEST_STDERR in the environment to see the engine's log; otherwise the capture
        // sink receives it, where tests can search it.
        context_->log_callback = getenv("VEX_TEST_STDERR") ? vex_log_write_stderr : vextest::LogCapture::Sink;
        context_->service_directory = VEXStrdup(alloc_, dir_.path().c_str());
        context_->base_path = VEXStrdup(alloc_, dir_.path().c_str());
        // The locations are indexed by plugin id, so 17 slots make index 8 valid. The memory
        // starts zeroed, which leaves the other slots without a path.
        const uint32_t count = 17;
        context_->plugin_locations =
            static_cast<PluginLocation*>(VEXCalloc(alloc_, count * sizeof(PluginLocation)));
        context_->plugin_location_count = count;
        context_->plugin_locations[8] =
            PluginLocation{8, VEXStrdup(alloc_, vextest::DistPath("transcode-6-1-1-27").c_str()), 6, 1, 1};
        InitLibrary(context_, alloc_, context_->plugin_locations, count);
        engine_ = static_cast<EngineInterface*>(context_find_interface(context_, kEngineInterfaceId));
    }
    ~EngineHarness() {
        // The database goes first: freeing it needs the engine interface, which was found in the
        // context destroyed next.
        if (database_ != nullptr)
            engine_->DataBaseFree(&database_);
        DestroyDynamicContext(context_);
    }

    // Opens a base with one option (id 1, default 0) and the rule chunk, plus any extra sections.
    int OpenBase(const std::string& rules, vextest::BaseBuilder builder = vextest::BaseBuilder()) {
        // The builder was taken by value, so the caller's copy stays unchanged. The counter gives
        // successive bases new names, base0.fs and then base1.fs.
        builder.RuleChunks({kOptions, rules});
        const auto path = dir_ / ("base" + std::to_string(bases_++) + ".fs");
        builder.Write(path);
        return engine_->DataBaseOpen(alloc_, path.c_str(), &database_);
    }

    // The same over a filter database built from the layout: the base sections join its file.
    int OpenFilterBase(const std::string& rules, const vextest::FilterBaseLayout& layout) {
        const auto path = dir_ / ("base" + std::to_string(bases_++) + ".fs");
        vextest::BuildFilterBase(path, layout, filterdb_owner(context_));
        vextest::BaseBuilder builder;
        builder.RuleChunks({kOptions, rules});
        fstorage* storage = fstorage_create(vex_default_allocator());
        // The filter database file is reopened for writing and its present sections are loaded
        // before new ones are added. Once ok turns false the remaining sections are skipped, yet
        // control still reaches the close and destroy calls.
        bool ok = fstorage_connect(storage, path.c_str(), O_RDWR, 0644, FSTORAGE_MODE_WRITE, nullptr) == 0 &&
                  fstorage_load_sections(storage) == 0;
        for (const auto& [id, bytes] : builder.sections()) {
            fstorage_section* section = ok ? fstorage_get_section(storage, id) : nullptr;
            ok = section != nullptr && fstorage_section_set_data(section, bytes.data(), bytes.size()) >= 0;
        }
        // The close call stands on the left so that it runs even after an earlier failure; with
        // the operands swapped, a false ok would skip it.
        ok = fstorage_close(storage) == 0 && ok;
        fstorage_destroy(storage);
        // A result of -1 means the file couldn't be put together; other values come from the
        // engine's open call.
        return ok ? engine_->DataBaseOpen(alloc_, path.c_str(), &database_) : -1;
    }

    EngineInterface* engine() const { return engine_; }
    dynamic_context_t* context() const { return context_; }
    void** database() { return &database_; }
    vextest::CountingAllocator& alloc() { return alloc_; }
    const vextest::TempDir& dir() const { return dir_; }

private:
    // Members are destroyed in reverse order, after the destructor body, so the allocator and the
    // library handle outlast the context that uses them.
    vextest::Module keep_;
    vextest::CountingAllocator alloc_;
    vextest::TempDir dir_;
    dynamic_context_t* context_;
    EngineInterface* engine_;
    void* database_ = nullptr;
    int bases_ = 0;
};

// One session on a base of the harness, destroyed with the object.
class Session {
public:
    // A failed creation isn't reported here, so a test should look at code() before it uses the
    // session.
    explicit Session(EngineHarness& harness) : harness_(harness) {
        code_ = harness.engine()->SessionCreate(harness.database(), nullptr, &handle_);
    }
    ~Session() {
        // The handle is null after release() or when creation gave none, and then there is nothing
        // to destroy.
        if (handle_ != nullptr)
            harness_.engine()->SessionDestroy(handle());
    }
    int code() const { return code_; }
    // This passes on the handle's own value under another type, not the address of handle_.
    void** handle() { return static_cast<void**>(handle_); }
    // Drops the handle without destroying it; whoever calls this takes over that duty.
    void release() { handle_ = nullptr; }

    int Check(const std::string& message, EngineCheckOptions options = {}, VEXEnvelope* envelope = nullptr,
              CheckOptionList* list = nullptr) {
        // The engine gets a pointer to the options, so they are copied into a member that lives as
        // long as the session and not just for this call.
        options_ = options;
        return harness_.engine()->Check(envelope, message.data(), static_cast<uint32_t>(message.size()), 1,
                                        handle(), &options_, list, nullptr, nullptr, nullptr);
    }
    EngineCheckResult* Result() {
        // Starts as null, so a call that sets nothing gives the caller null. The returned code
        // isn't passed on.
        EngineCheckResult* result = nullptr;
        harness_.engine()->GetResult(handle(), &result);
        return result;
    }

private:
    EngineHarness& harness_;
    void* handle_ = nullptr;
    int code_;
    EngineCheckOptions options_{};
};

// The option list has one entry and PreprocessDNS does nothing, so a test needs to supply just its
// own rules, such as Interpret.
inline const char kOptions[] =
    "OptionsDefault = {{key = 'k', id = 1, default = 0}}\nfunction PreprocessDNS(ctx) end";
inline const char kMessage[] =
    "From: a@example.test\r\nTo: b@example.test\r\nSubject: hi\r\n\r\nHello there.\r\n";

}  // namespace sessiontest
