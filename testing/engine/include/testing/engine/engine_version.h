#pragma once

#include "EngineInterface.h"

namespace vextest {

// The engine interface's version part alone, answering as the engine does, for the tests of the
// layers below the sessions.
class EngineVersionStandIn : public EngineVersionSource {
public:
    using EngineVersionSource::EngineVersionSource;
    uint32_t Major() override { return 6; }
    uint32_t Minor() override { return 1; }
    uint32_t CrFix() override { return 1; }
    uint32_t Build() override { return 27; }
    const char* Text() override { return "6.1.1.27"; }
};

}  // namespace vextest
