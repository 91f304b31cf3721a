#pragma once

// The driver of the real-time signature delivery component: created and started after the first
// base load, restarted when the component asks after a later one, stopped by its owner. With
// real-time delivery off every operation does nothing.

#include <string>

#include "antispam_engine/engine_paths.h"
#include "antispam_engine/loader_view.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/service_strategy.h"

namespace vexsdk {

class Lantrel : oxa::NonCopyable {
public:
    Lantrel(oxa::IServiceLocator* locator, const std::string& working_dir, loader::IVexLoaderV2* loader,
            bool enabled);
    // Does not stop the component: the owner calls Stop first.
    ~Lantrel() = default;

    void Create();
    void Start();
    void Stop();
    void RestartIfNeeded();

private:
    oxa::ITracer* tracer() { return tracer_.GetTracer(locator_.get()); }
    vex_engine::IVEXLantrel* component() {
        return loader::Held<vex_engine::vex_engine554::IVEXLantrel>(holder_.get());
    }

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::TracerProvider tracer_;
    EnginePaths paths_;
    bool enabled_;
    oxa::RefPtr<loader::IVexLoaderV2> loader_;
    oxa::RefPtr<loader::LantrelHolder> holder_;
    const vex_engine::LantrelHostServices* provider_ = nullptr;
};

// Writes one line at `level` when the tracer takes it.
void TraceText(oxa::ITracer* tracer, int32_t level, const std::string& text);
// The trace level of the tracer through its level interface; failures throw.
uint32_t CurrentTraceLevel(oxa::ITracer* tracer);

}  // namespace vexsdk
