#pragma once

// The loader module's process-wide context: filled from the services of the first live loader
// object, shared by every later one, emptied when the last one ends.

#include <cstdint>
#include <string>

#include "GlobalContext.h"
#include "oxa/rtl/object.h"

namespace vex_engine::loader {

class GContextHolder : oxa::NonCopyable {
public:
    GContextHolder();
    virtual ~GContextHolder();

    // Fills the context when this is the only live holder; the same pointer on every call.
    GContext* Init(oxa::IAllocator* allocator, oxa::ITracer* tracer);

private:
    VEXAllocator* allocator_record_ = nullptr;
    GContext* context_ = nullptr;
};

// The module's log threshold (initially 3): lines above it still enter the ring buffer.
void SetLogThreshold(int32_t level);

// The sink of the module's engine log: every line into the ring buffer, then to the tracer when
// its level passes the threshold.
void LoaderLogSink(int level, const char* text, int length);

// What the ring buffer holds, oldest byte first (at most its 65,536 bytes).
std::string LogRingBufferContents();

}  // namespace vex_engine::loader
