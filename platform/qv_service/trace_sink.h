#pragma once

// What the tracer, the formatter and the channels of this library speak among themselves: a
// channel is a sink that takes one finished line at a time.

#include <cstddef>
#include <cstdint>

#include "oem/helpers/tracer/trace_objects.h"

namespace qv_service {

struct ITraceSink : tracer::ITraceChannel {
    static constexpr oxa::iid_t iid = 0x3a51c0de;
    using base_interface = tracer::ITraceChannel;

    // `text` holds no line end; the sink adds what its medium needs. Safe from any thread.
    virtual void Write(int32_t level, const char* text, size_t length) = 0;

protected:
    ~ITraceSink() = default;
};

// The sink behind a channel of this library, or null for a foreign one (a reference is taken).
ITraceSink* SinkOf(tracer::ITraceChannel* channel);

}  // namespace qv_service
