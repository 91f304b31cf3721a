#pragma once

// STAND-IN for the engine's spam probability of the check, until the engine core provides it.
// Nothing but the message check context includes this file.

#include <cstdint>

namespace msgctx_standin {

// The engine's spam probability byte of the check; 255: not set.
inline uint8_t SpamProbabilityGet() { return 255; }

}  // namespace msgctx_standin
