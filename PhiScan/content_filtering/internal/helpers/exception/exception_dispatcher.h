#pragma once

// Turns the exception an operation is handling into its result code, with one error line.

#include "oxa/rtl/object.h"

namespace cf::helpers {

class ExceptionDispatcher {
public:
    // A null tracer throws LogicError "Null tracer parameter".
    explicit ExceptionDispatcher(oxa::ITracer* tracer);

    // Only inside a handler; `operation` starts the line. Never throws.
    oxa::result_t Dispatch(const char* operation) const noexcept;

private:
    oxa::RefPtr<oxa::ITracer> tracer_;
};

}  // namespace cf::helpers
