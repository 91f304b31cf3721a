#pragma once

// The value syntax of the SDK's configuration texts: booleans, sizes, time-outs and trace-level
// words. Texts come from configuration files and are matched whole, without trimming.

#include <cstdint>
#include <string>

namespace qv_sdk {

// 1, on, true, enable, enabled, yes / 0, off, false, disable, disabled, no, in any case; anything
// else throws oxa::CheckFailedException "Invalid boolean value: '<text>'".
bool ParseBool(const std::string& text);
// <digits>(B|KB|MB|GB) in any case, in bytes. A text of another form, or a number that does not
// fit 64 bits, throws std::runtime_error with the configuration-file text.
uint64_t ParseSize(const std::string& text);
// <digits>(ms|sec) in any case, in milliseconds; beyond 32 bits of milliseconds it throws as
// ParseSize does.
uint32_t ParseTimeout(const std::string& text);
// non 0, err 300, wrn 500, inf 700, dbg 800, any 1000, in any case; anything else throws
// oxa::CheckFailedException with the allowed words.
uint16_t ParseLogLevel(const std::string& text);
// The upper-case word of a level, or its decimal number.
std::string LogLevelName(uint16_t level);

}  // namespace qv_sdk
