#pragma once

#include <string>
#include <vector>

#include "BuiltinParts.h"
#include "DIdavo/DynamicContext.h"
#include "EngineInterface.h"
#include "db_compiler.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"
#include "testing/temp_dir.h"
#include "testing/update/update_folder.h"

namespace compilertest {

// A library context with the image-signature stand-in and the engine interface, an environment
// whose locator serves the built-in shingles searcher, an update folder and an output folder.
class CompilerFixture {
public:
    CompilerFixture() : update(dir / "update") {
        vex_set_allocator(alloc);
        context = CreateDynamicContext(alloc);
        context->base_path = VEXStrdup(alloc, dir.path().c_str());
        IVHLibraryInitCallback(context, alloc, nullptr, 0);
        RegisterEngineInterface(context);
        locator.Provide(oxa::IAllocator::iid, &host_allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
    }
    ~CompilerFixture() {
        DestroyDynamicContext(context);
        vex_set_allocator(nullptr);
    }

    std::string base() const { return (dir / "out" / "base.fs").string(); }

    // Writes the update and compiles it: the compile's code.
    int Compile(bool flag1 = false, bool flag2 = false, const std::string& rules_folder = "") {
        update.Write();
        DBCompiler compiler(&locator, context, alloc);
        const std::string folder = update.folder().string();
        const std::string out = (dir / "out").string();
        const std::string path = base();
        int rc = compiler.SetPaths({folder.c_str(), out.c_str(),
                                    rules_folder.empty() ? nullptr : rules_folder.c_str(), path.c_str()});
        if (rc != 0)
            return rc;
        return compiler.Compile(flag1, flag2, 0);
    }

    vextest::TempDir dir;
    vextest::CountingAllocator alloc;
    vextest::oxa::CountingAllocator host_allocator;
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
    dynamic_context_t* context = nullptr;
    vextest::UpdateFolderBuilder update;
    vextest::LogCapture log{VEX_LOG_FLOOD};
};

// The sections of a written base, read back through the storage's own reader.
std::string SectionOf(const std::string& base, uint32_t id, bool* present = nullptr);

}  // namespace compilertest
