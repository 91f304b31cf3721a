#pragma once

#include <cstdint>

namespace ap {

// Nested helpers (HTML inside scripts, refreshes to inline data, frames) each add a parser with its
// arenas and a run of stack frames inside the call that found them, and percent-encoding lets one
// mail part nest hundreds of levels. Real pages nest a few; deeper content is not parsed.
constexpr uint32_t kMaxNestedHelpers = 16;

// Content is read from a stream in blocks of this size.
constexpr uint64_t kCollectorReadBlock = 10240;

}  // namespace ap
