#pragma once

// The conversions of INI values behind the typed getters: nothing when the text is unusable, so
// the getter gives its default. Values come from a file an administrator edits; no text crashes them.

#include <cstdint>
#include <optional>
#include <string_view>

// A decimal integer by stream extraction: white space around it and a sign allowed, nothing else.
std::optional<int32_t> ConfigIntValue(std::string_view text);
// "true", "yes", "on", "1" and "false", "no", "off", "0", in any letter case, the whole text.
std::optional<bool> ConfigBoolValue(std::string_view text);
// Milliseconds from a number with an optional unit ns, us (or µs), ms, s, m or h; a bare number is
// milliseconds and parsing stops at the first character that does not belong to the number. A result
// beyond the 64-bit range is unusable.
std::optional<int64_t> ConfigDurationValue(std::string_view text);
