/*
 * Drives the real-time delivery component through its life: create, start, ask whether it wants a
 * restart, stop. RestartIfNeeded is the entry point after each base load and calls the other steps
 * in order. The component is reached through holder_, so Create must have succeeded before Start.
 * Engine errors while starting, stopping or asking are only traced, whereas a failed creation
 * throws.
 */
#include "antispam_engine/lantrel.h"

#include "oem/helpers/qv_sdk/to_string.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"
#include "oxa/rtl/trace_control.h"

namespace vexsdk {
namespace {

constexpr oxa::iid_t kTcpTransportFactoryIid = 0x89aab616;
constexpr uint32_t kTcpTransportFactoryKey = 0x6f7b3cca;

bool Negative(uint32_t rc) {
    return (rc & 0x80000000u) != 0;
}

void Check(uint32_t rc, int line) {
    if (Negative(rc))
        throw oxa::CheckResultFailedException(__FILE__, line, static_cast<oxa::result_t>(rc));
}

}  // namespace

void TraceText(oxa::ITracer* tracer, int32_t level, const std::string& text) {
    oxa::TraceRecord record(tracer, level);
    if (record.active())
        oxa::TextFormatStream(record).WriteText(text.data(), text.size());
}

uint32_t CurrentTraceLevel(oxa::ITracer* tracer) {
    oxa::RefPtr<tracer::ITraceControl> control;
    // A null tracer, a failed query and a success without an object all end in the same exception,
    // so `control` can be used below without another test.
    if (tracer == nullptr || tracer->QueryInterface(tracer::ITraceControl::iid, control.OutVoid()) < 0 ||
        !control) {
        throw oxa::BadQueryInterfaceException(tracer::ITraceControl::iid, __FILE__, __LINE__);
    }
    int32_t level = 0;
    const oxa::result_t rc = control->GetLevel(&level);
    if (oxa::Failed(rc))
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return static_cast<uint32_t>(level);
}

Lantrel::Lantrel(oxa::IServiceLocator* locator, const std::string& working_dir, loader::IVexLoaderV2* loader,
                 bool enabled)
    : locator_(locator), paths_(working_dir), enabled_(enabled), loader_(loader) {
    oxa::RefPtr<oxa::IObject> transport;
    // The lookup decides only which line is traced; the transport itself is released when the
    // constructor returns.
    const oxa::result_t rc =
        locator->GetInterface(kTcpTransportFactoryIid, kTcpTransportFactoryKey, transport.OutVoid());
    TraceText(tracer(), 500,
              rc != 0 ? "Lantrel constructor: can't get tp::CLSID_TcpTransportFactory, use default"
                      : "Lantrel constructor: successfully got tp::CLSID_TcpTransportFactory");
}

void Lantrel::Create() {
    if (!enabled_)
        return;
    const vex_engine::loader::BaseLocation base{paths_.db.c_str(), nullptr};
    oxa::RefPtr<loader::LantrelHolder> holder;
    const oxa::result_t rc = loader_->CreateLantrel554ObjectHolder(base, holder.Out());
    if (oxa::Failed(rc))
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    // Stored before the level is set, because component() reads holder_.
    holder_ = holder;
    Check(component()->SetLogLevel(qv_sdk::TraceLevelToEngineLogLevel(CurrentTraceLevel(tracer()))),
          __LINE__);
}

void Lantrel::Start() {
    if (!enabled_)
        return;
    TraceText(tracer(), 800, "Lantrel: starting...");
    const vex_engine::LantrelStartParams params{paths_.db, paths_.service, paths_.plugins};
    const uint32_t rc = component()->Start(params, provider_);
    if (Negative(rc)) {
        TraceText(tracer(), 300,
                  "Lantrel is failed to start: " + FormatResult(static_cast<oxa::result_t>(rc)) +
                      ", second instance is possible");
    } else {
        TraceText(tracer(), 800, "Lantrel: started");
    }
}

// Keeps holder_, so the component stays reachable afterwards; RestartIfNeeded drops it separately.
void Lantrel::Stop() {
    if (!enabled_ || !holder_)
        return;
    TraceText(tracer(), 800, "Lantrel: stopping...");
    const uint32_t rc = component()->Stop();
    if (Negative(rc)) {
        TraceText(tracer(), 500, "Lantrel: error stopping: " + FormatResult(static_cast<oxa::result_t>(rc)));
    } else {
        TraceText(tracer(), 800, "Lantrel: stopped.");
    }
}

void Lantrel::RestartIfNeeded() {
    if (!enabled_)
        return;
    // No holder means that this is the first load, or that an earlier creation failed, so a later
    // load tries again.
    if (!holder_) {
        Create();
        Start();
        return;
    }
    uint8_t needed = 0;
    const uint32_t rc = component()->NeedRestart(&needed);
    if (Negative(rc)) {
        // The output value can't be relied on after a failure, so the running component is left
        // alone.
        needed = 0;
        TraceText(tracer(), 300,
                  "Lantrel is failed to restart: " + FormatResult(static_cast<oxa::result_t>(rc)) +
                      ", second instance is possible");
    }
    TraceText(tracer(), 800, std::string("Lantrel: restart ") + (needed ? "IS" : "is NOT") + " needed");
    if (!needed)
        return;
    // The old instance is stopped and released before its successor is created, so that the two
    // don't run side by side.
    Stop();
    holder_.Reset();
    Create();
    Start();
}

}  // namespace vexsdk
