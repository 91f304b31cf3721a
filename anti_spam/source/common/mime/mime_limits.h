#pragma once
#include <cstdint>

// What one message may make the parser hold. Mail comes from anyone; each bound keeps a crafted
// message from taking memory or time out of proportion to what a real one needs.

// Input beyond this counts as not received.
constexpr int32_t kMimeSizeLimitKib = 51200;

// Parts beyond this end the parse, recorded as kMimeEntityLimitIssue: each part costs about 2 KB,
// and a message of nothing but delimiter lines would otherwise make millions of them.
constexpr int kMaxMimeEntities = 10000;

inline constexpr const char* kMimeEntityLimitIssue = "too many entities, the rest of the message is not parsed";
