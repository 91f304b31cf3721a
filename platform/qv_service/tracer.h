#pragma once

// The process's tracer: it lends line buffers for the levels it admits and hands each committed
// line to its channel in one write.

#include <atomic>
#include <mutex>

#include "oxa/rtl/object.h"
#include "oxa/rtl/object_impl.h"
#include "trace_sink.h"

namespace qv_service {

class Tracer : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::ITracer, public tracer::ITraceControl {
public:
    using Interfaces = oxa::Interfaces<oxa::ITracer, tracer::ITraceControl>;

    Tracer() = default;
    ~Tracer();

    // A level is admitted only while a channel is installed and the level is at or below the set
    // one, so a filtered line formats nothing. A non-null *buffer asks to enlarge an open record.
    oxa::result_t OpenRecord(int32_t level, char** buffer, size_t size) override;
    void CommitRecord(char* buffer, size_t length) override;

    oxa::result_t SetChannel(tracer::ITraceChannel* channel) override;
    oxa::result_t GetChannel(tracer::ITraceChannel** out) override;
    oxa::result_t SetLevel(int32_t level) override;
    oxa::result_t GetLevel(int32_t* level) override;

private:
    std::atomic<int32_t> level_{oxa::trace_level::Any};
    std::atomic<bool> has_channel_{false};
    std::mutex channel_mutex_;
    oxa::RefPtr<ITraceSink> sink_;
};

}  // namespace qv_service
