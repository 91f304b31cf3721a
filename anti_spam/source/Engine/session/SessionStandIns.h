#pragma once

// STAND-INS for the IP analyzer's rule side, until its own component lands: the session's
// sender-IP statistics map with the rules' switch.

#include <cstddef>

#include "DIdavo/VEXAllocator.h"
#include "IpAnalyzer.h"

struct lua_State;

// 0 with the analyzer in *out, or 3.
int CreateIpAnalyzer(IpAnalyzer::IpAnalyzer** out, lua_State* L, const VEXAllocator* allocator,
                     const char* name);
void DestroyIpAnalyzer(IpAnalyzer::IpAnalyzer* analyzer, const VEXAllocator* allocator);
// The answer of the rule function "IsIpAnalyzerEnabled"; false on any error.
bool IsIpAnalyzerEnabled(lua_State* L);
