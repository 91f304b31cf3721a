#pragma once

// The control interface a tracer answers when queried: where its lines go and which levels it
// keeps. The SDK configures tracers through it and modules read the level from it, so it belongs
// to the framework rather than to either of them.

#include <cstdint>

#include "oxa/rtl/object.h"

namespace tracer {

// Where trace lines end up; how they are written is the channel's own business.
struct ITraceChannel : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x029286C5;
    using base_interface = oxa::IObject;

protected:
    ~ITraceChannel() = default;
};

// Queried on the tracer.
struct ITraceControl : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xFA0CE748;
    using base_interface = oxa::IObject;

    // Null: no channel.
    virtual oxa::result_t SetChannel(ITraceChannel* channel) = 0;
    virtual oxa::result_t GetChannel(ITraceChannel** out) = 0;
    virtual oxa::result_t SetLevel(int32_t level) = 0;
    virtual oxa::result_t GetLevel(int32_t* level) = 0;

protected:
    ~ITraceControl() = default;
};

}  // namespace tracer
