#pragma once

// The SDK engine's trace steps at its creation, in their order, over the real pieces.

#include <memory>
#include <string>

#include "common/host_paths.h"
#include "oxa/rtl/exceptions.h"
#include "trace_mgr.h"
#include "vexsdk_trace_settings.h"

namespace trace_test {

struct CreatedTrace {
    vexsdk::TraceSettings settings;
    std::unique_ptr<vexsdk::TraceManager> manager;
    // Declared after the manager, so that it stops first.
    std::unique_ptr<vexsdk::Reconfigurator> reconfigurator;
};

inline void RunCreationSteps(oxa::IServiceLocator* locator, void* module, oxa::ITracer* tracer,
                             vexsdk::TraceSettingsObserver* observer, uint32_t period_ms, CreatedTrace& out) {
    const std::string path = vexsdk::MakeAbsolutePath("vexlog.conf");
    bool loaded = true;
    try {
        out.settings.LoadFile(locator, path);
    } catch (const oxa::Exception&) {
        loaded = false;
    }
    if (loaded) out.settings.Dump(tracer);
    out.manager = std::make_unique<vexsdk::TraceManager>(locator, module, "", "vex_");
    out.manager->ApplySettings(out.settings);
    out.reconfigurator = std::make_unique<vexsdk::Reconfigurator>(locator, out.manager.get(), observer, period_ms);
    out.reconfigurator->Start(path);
}

}  // namespace trace_test
