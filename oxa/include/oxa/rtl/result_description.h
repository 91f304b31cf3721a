#pragma once

#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"

namespace oxa {

// The text of a code as a new UTF-16 string (no allocator), platform or framework by facility.
u16string_t GetResultCodeDescription(result_t code);

}  // namespace oxa
