#pragma once

// Installs the checking library's logger for as long as any service factory holds the one holder.

#include <memory>

#include "oxa/rtl/object.h"

namespace cf::services::anti_phishing::heuristic {

class TracerHolder {
public:
    // The living holder, or a new one over `tracer` (unused when one lives).
    static std::shared_ptr<TracerHolder> Get(oxa::ITracer* tracer);

    // A null tracer throws oxa::CheckFailedException.
    explicit TracerHolder(oxa::ITracer* tracer);
    ~TracerHolder();
    TracerHolder(const TracerHolder&) = delete;
    TracerHolder& operator=(const TracerHolder&) = delete;

    oxa::ITracer* tracer() const { return tracer_.get(); }

private:
    oxa::RefPtr<oxa::ITracer> tracer_;
};

}  // namespace cf::services::anti_phishing::heuristic
