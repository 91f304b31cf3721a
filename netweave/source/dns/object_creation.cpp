/*
 * Reports a failed object creation through the tracer that the locator supplies, and writes
 * nothing when there is no locator or no tracer.
 */
#include "object_creation.h"

#include "oxa/rtl/trace.h"

namespace netweave::dns {

void TraceConstructionFailure(oxa::IServiceLocator* locator, oxa::result_t code) {
    oxa::RefPtr<oxa::ITracer> tracer;
    if (!locator || oxa::Failed(oxa::GetService(locator, tracer)) || !tracer) return;
    oxa::TraceRecord record(tracer.get(), oxa::trace_level::Error);
    oxa::TextFormatStream stream(record);
    stream << "Failed to construct object; result = ";
    stream.setf(oxa::TextFormatStream::hex, oxa::TextFormatStream::basefield);
    // Cast to unsigned so that a code with its top bit set prints as eight hex digits, not as a
    // negative number.
    stream << static_cast<uint32_t>(code);
}

}  // namespace netweave::dns
