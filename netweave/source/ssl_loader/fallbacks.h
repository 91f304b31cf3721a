#pragma once

// Shims that fill the slot of a 1.0.2 name the installed library no longer exports, over the
// name that replaced it.

#include <cstddef>

namespace netweave::ssl_fallbacks {

inline constexpr std::size_t kMaxSuccessors = 3;

struct Fallback {
    const char* name;
    // Looked up in the library; all must be found. None: the shim needs nothing.
    const char* successors[kMaxSuccessors];
    // Null: the slot takes the first successor itself (same signature).
    void* shim;
    // Where the shim finds its successors.
    void** successor_slots;
};

struct FallbackTable {
    const Fallback* rows;
    std::size_t count;
};

FallbackTable CryptoFallbacks();
FallbackTable SslFallbacks();

}  // namespace netweave::ssl_fallbacks
