#pragma once

// The names of the SDK's numbers, spelled as the SDK's constants, for log lines and result texts.
// The program keeps its own copy rather than asking the SDK.

#include <cstdint>
#include <string>

std::string ResultCodeName(uint32_t code);
std::string StatusName(uint32_t status);
std::string EventCodeName(uint32_t code);
