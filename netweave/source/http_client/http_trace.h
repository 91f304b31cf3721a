#pragma once

// One trace line of the HTTP client from a list of texts and numbers, when the tracer takes the level.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "http_trace_writers.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/trace.h"

namespace netweave::http_trace {

// An object's address as the traces name requests: "0x" and lower-case hexadecimal.
struct Id {
    const void* object;
};

// A result code: "0x" and eight zero-padded lower-case hexadecimal digits.
struct Code {
    int32_t value;
};

// A text of known length, not terminated.
struct Text {
    const char* data;
    std::size_t size;
};

inline void Put(oxa::TextFormatStream& stream, const char* text) { stream << text; }
inline void Put(oxa::TextFormatStream& stream, const oxa::u16string_t& text) { stream << text; }
inline void Put(oxa::TextFormatStream& stream, const oxa::string_t& text) { stream.WriteText(text.c_str(), text.size()); }
inline void Put(oxa::TextFormatStream& stream, Text text) { stream.WriteText(text.data, text.size); }
inline void Put(oxa::TextFormatStream& stream, Id id) {
    stream << "0x";
    stream.setf(oxa::TextFormatStream::hex, oxa::TextFormatStream::basefield);
    stream << static_cast<uint64_t>(reinterpret_cast<uintptr_t>(id.object));
    stream.setf(oxa::TextFormatStream::dec, oxa::TextFormatStream::basefield);
}
inline void Put(oxa::TextFormatStream& stream, Code code) {
    const uint32_t flags = stream.flags();
    stream << "0x";
    stream.setf(oxa::TextFormatStream::hex, oxa::TextFormatStream::basefield | oxa::TextFormatStream::showbase);
    stream.set_fill('0');
    stream.set_width(8);
    stream << static_cast<uint32_t>(code.value);
    stream.set_fill(' ');
    stream.setf(flags, ~0u);
}
inline void Put(oxa::TextFormatStream& stream, const CurlProxySetting& proxy) { WriteCurlProxy(stream, proxy); }
inline void Put(oxa::TextFormatStream& stream, const TransferProgress& progress) { WriteTransferProgress(stream, progress); }
template <typename N>
    requires std::is_integral_v<N>
void Put(oxa::TextFormatStream& stream, N number) {
    if constexpr (std::is_signed_v<N>) {
        stream << static_cast<int32_t>(number);
    } else {
        stream << static_cast<uint64_t>(number);
    }
}

template <typename... Parts>
void Line(oxa::ITracer* tracer, int32_t level, const Parts&... parts) {
    if (!tracer) return;
    oxa::TraceRecord record(tracer, level);
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    (Put(stream, parts), ...);
}

}  // namespace netweave::http_trace
