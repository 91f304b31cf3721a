#pragma once

// The process-wide engine state that the engine and compiler objects share. It lives while any
// object whose Init succeeded lives: releasing one object must not take the service folder and
// the allocator from under another.

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "oxa/rtl/object.h"

namespace vex_engine {

class EngineStateUser {
public:
    EngineStateUser();
    ~EngineStateUser();
    EngineStateUser(const EngineStateUser&) = delete;
    EngineStateUser& operator=(const EngineStateUser&) = delete;

    // VEXEngineCreate's code. The first success makes this object one of the state's users; the
    // state keeps its own copy of the allocator record and a reference to the allocator behind it
    // when that is `own` (the object's framework allocator).
    int Create(const VEXAllocator* record, VEXLogCallback log, const char* service_dir, oxa::IAllocator* own);

private:
    bool counted_ = false;
};

}  // namespace vex_engine
