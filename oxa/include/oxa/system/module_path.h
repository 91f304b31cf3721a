#pragma once

// Where a loaded file lies.

#include <string>

#include "oxa/rtl/result.h"

namespace oxa {

// The full name, as the dynamic loader reports it, of the loaded file that holds `address`.
// UnspecifiedPlatformError (path untouched) when the loader names no file.
result_t GetModulePath(const void* address, std::string& path);

}  // namespace oxa
