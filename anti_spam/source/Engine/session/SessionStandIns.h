#pragma once

// STAND-INS for the DKIM signatures parser and the IP analyzer's rule side, until their own
// components land: the disabled parser (always finished) published as "DkimParser", and the
// session's sender-IP statistics map with the rules' switch.

#include <cstddef>

#include "DIdavo/VEXAllocator.h"
#include "IpAnalyzer.h"

struct lua_State;

namespace Dkim {

class ISignaturesParser {
public:
    virtual ~ISignaturesParser() {}
    // Negative on failure (-1) or once finished (-2).
    virtual int Process(const void* data, size_t size, bool last_part) = 0;
    virtual bool IsFinished() = 0;
};

}  // namespace Dkim

// 0 with the parser in *out and published to the rules under `name`, or a code.
int CreateSignaturesParser(Dkim::ISignaturesParser** out, lua_State* L, const char* name,
                           const VEXAllocator* allocator);
void DestroySignaturesParser(Dkim::ISignaturesParser* parser, const VEXAllocator* allocator);

// 0 with the analyzer in *out, or 3.
int CreateIpAnalyzer(IpAnalyzer::IpAnalyzer** out, lua_State* L, const VEXAllocator* allocator,
                     const char* name);
void DestroyIpAnalyzer(IpAnalyzer::IpAnalyzer* analyzer, const VEXAllocator* allocator);
// The answer of the rule function "IsIpAnalyzerEnabled"; false on any error.
bool IsIpAnalyzerEnabled(lua_State* L);
