#pragma once

// One trace line of the module from its parts: texts, framework strings, record strings (their
// bytes) and signed numbers in decimal. Nothing is formatted when the tracer filters the level.

#include <cstdint>
#include <string_view>

#include "oxa/rtl/trace.h"

namespace repute {

inline void WritePart(oxa::TextFormatStream& stream, const char* text) { stream.WriteCString(text); }
inline void WritePart(oxa::TextFormatStream& stream, std::string_view text) { stream.WriteText(text.data(), text.size()); }
inline void WritePart(oxa::TextFormatStream& stream, const oxa::string_t& text) {
    stream.WriteText(text.data(), text.size());
}
inline void WritePart(oxa::TextFormatStream& stream, int32_t value) { stream.WriteInt(value); }

template <typename... Parts>
void TraceLine(oxa::ITracer* tracer, int32_t level, const Parts&... parts) {
    oxa::TraceRecord record(tracer, level);
    if (!record.active()) {
        return;
    }
    oxa::TextFormatStream stream(record);
    (WritePart(stream, parts), ...);
}

}  // namespace repute
