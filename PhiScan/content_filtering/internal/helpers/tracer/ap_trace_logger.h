#pragma once

// The checking library's logger while a service factory lives: its messages go to the factory's
// tracer at the host level of their kind.

#include <boost/noncopyable.hpp>

#include "ap/trace.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/trace_control.h"

namespace cf::services {

class ApTraceLogger : public ap::TraceLoggerI, boost::noncopyable {
public:
    // `level` may be null: a tracer without the level interface enables nothing.
    ApTraceLogger(oxa::ITracer* tracer, tracer::ITraceControl* level);

    void Log(const std::string& text, ap::TraceKind kind) override;
    bool IsEnabled(ap::TraceKind kind) override;

    // Info 700, Warning 500, Debug 800, any other kind 300.
    static int32_t HostLevel(ap::TraceKind kind);

    static constexpr size_t kRecordSize = 512;
    static constexpr size_t kGrownSize = 1024;

private:
    oxa::RefPtr<oxa::ITracer> tracer_;
    oxa::RefPtr<tracer::ITraceControl> level_;
};

}  // namespace cf::services
