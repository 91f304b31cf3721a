#pragma once

// Conversions of short texts to UTF-8 through the code-page interface, into the caller's buffer.

#include <cstddef>
#include <cstdint>

class transcode_interface;

namespace ling {

inline constexpr size_t kConvertBufferSize = 5116;

// Converts `length` bytes of the named code page into out (NUL-terminated); the bytes written
// before the NUL, or -1 when there is no interface or the conversion fails or does not fit.
int64_t ConvertToUtf8(transcode_interface* codepage, const char* from_name, const char* text, size_t length,
                      char* out, size_t size);

}  // namespace ling
