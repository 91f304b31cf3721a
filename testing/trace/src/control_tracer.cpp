/*
 * Extends the recording tracer with the trace-control interface and counts the SetChannel,
 * SetLevel and GetLevel calls it gets. The tracer holds one reference of its own to the current
 * channel: SetChannel takes it, GetChannel hands callers a further one, and replacement or
 * destruction gives it up. The channel pointer is swapped and read under the channel mutex.
 */
#include "testing/trace/control_tracer.h"

#include <mutex>
#include <utility>

namespace vextest::trace {

ControlTracer::ControlTracer(int32_t level) : RecordingTracer(level), level_(level) {}

ControlTracer::~ControlTracer() {
    if (channel_) channel_->Release();
}

::oxa::result_t ControlTracer::QueryInterface(::oxa::iid_t id, void** out) {
    if (id == ::tracer::ITraceControl::iid) {
        *out = static_cast<::tracer::ITraceControl*>(this);
        AddRef();
        return ::oxa::result::NoError;
    }
    return RecordingTracer::QueryInterface(id, out);
}

::oxa::result_t ControlTracer::SetChannel(::tracer::ITraceChannel* channel) {
    ++set_channel_calls_;
    // The new channel gains its reference before the old one loses its own, so setting the same
    // channel again never drops its count to zero in between.
    if (channel) channel->AddRef();
    std::lock_guard<std::mutex> lock(channel_mutex_);
    if (channel_) channel_->Release();
    channel_ = channel;
    return ::oxa::result::NoError;
}

::oxa::result_t ControlTracer::GetChannel(::tracer::ITraceChannel** out) {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    *out = channel_;
    if (channel_) channel_->AddRef();
    return ::oxa::result::NoError;
}

::oxa::result_t ControlTracer::SetLevel(int32_t level) {
    ++set_level_calls_;
    level_ = level;
    set_threshold(level);
    return ::oxa::result::NoError;
}

::oxa::result_t ControlTracer::GetLevel(int32_t* level) {
    ++get_level_calls_;
    *level = level_;
    return ::oxa::result::NoError;
}

bool ControlTracer::has_channel() const {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    return channel_ != nullptr;
}

void ControlTracer::ResetCounts() {
    set_channel_calls_ = 0;
    set_level_calls_ = 0;
    get_level_calls_ = 0;
}

}  // namespace vextest::trace
