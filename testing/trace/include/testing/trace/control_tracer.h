#pragma once

// A recording tracer that the SDK can configure: it answers the control interface, keeps the
// level it is given as its threshold, and counts the calls.

#include <atomic>
#include <cstdint>

#include "oem/helpers/tracer/trace_objects.h"
#include "testing/oxa/recording_tracer.h"

namespace vextest::trace {

class ControlTracer : public ::vextest::oxa::RecordingTracer, public ::tracer::ITraceControl {
public:
    explicit ControlTracer(int32_t level = 1000);
    ~ControlTracer();

    uint32_t AddRef() override { return RecordingTracer::AddRef(); }
    uint32_t Release() override { return RecordingTracer::Release(); }
    ::oxa::result_t QueryInterface(::oxa::iid_t id, void** out) override;

    ::oxa::result_t SetChannel(::tracer::ITraceChannel* channel) override;
    ::oxa::result_t GetChannel(::tracer::ITraceChannel** out) override;
    ::oxa::result_t SetLevel(int32_t level) override;
    ::oxa::result_t GetLevel(int32_t* level) override;

    int32_t level() const { return level_.load(); }
    bool has_channel() const;
    int set_channel_calls() const { return set_channel_calls_.load(); }
    int set_level_calls() const { return set_level_calls_.load(); }
    int get_level_calls() const { return get_level_calls_.load(); }
    void ResetCounts();

private:
    mutable std::mutex channel_mutex_;
    ::tracer::ITraceChannel* channel_ = nullptr;  // with a reference
    std::atomic<int32_t> level_;
    std::atomic<int> set_channel_calls_{0};
    std::atomic<int> set_level_calls_{0};
    std::atomic<int> get_level_calls_{0};
};

}  // namespace vextest::trace
