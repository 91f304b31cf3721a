#pragma once

// Shared by the units of the message check context.

namespace msgctx {

inline constexpr const char kSourcePath[] = "Engine/VEXMsgCheckContext";

}  // namespace msgctx
