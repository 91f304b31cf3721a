#pragma once

// Turns trace settings into the tracer's configuration: the channel the destination asks for
// behind a formatter, the level, and the cleaning of old logs.

#include <cstdint>
#include <string>

#include "oem/helpers/tracer/trace_objects.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "vexsdk_trace_settings.h"

namespace vexsdk {

// Called by one thread at a time: the engine's creating thread, then the reconfigurator.
class TraceManager : oxa::NonCopyable {
public:
    // Trace objects are created from `module`, the framework services module, which outlives
    // the manager. Log files are named <prefix><pid><suffix>.
    TraceManager(oxa::IServiceLocator* locator, void* module, std::string suffix, std::string prefix);
    // Leaves the tracer without a channel.
    virtual ~TraceManager();

    // Changes only what differs from the settings in force; a failure leaves those in force.
    void ApplySettings(const TraceSettings& settings);
    void TraceError(const std::string& text);

private:
    bool ConfigureTarget(const TraceSettings& settings, std::string& format);
    void Apply(const TraceSettings& settings, bool silent);
    // False when the directory cannot be opened.
    bool CleanOldLogs(const oxa::u16string_t& directory, bool remove);
    bool IsOldLog(const std::string& name) const;
    template <typename T>
    oxa::RefPtr<T> Create(oxa::clsid_t clsid);
    oxa::ITracer* Tracer();
    oxa::RefPtr<tracer::ITraceControl> Control();

    oxa::RefPtr<oxa::IServiceLocator> locator_;
    oxa::RefPtr<oxa::ITracer> tracer_;
    void* module_;
    oxa::RefPtr<tracer::ITraceChannel> channel_;
    int32_t destination_ = None;
    oxa::u16string_t directory_;
    int32_t level_ = 1000;
    int32_t size_limit_ = 0;
    bool clean_old_ = false;
    std::string suffix_;
    std::string prefix_;
};

}  // namespace vexsdk
