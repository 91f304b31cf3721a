#pragma once

// The process-wide record the loader module hands to every wrapper object it creates. The wrapper
// reads it through the pointer it is given as an EngineGlobalsRecord, the record's first three
// fields, so the layout is shared by both modules.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "oxa/rtl/object.h"

struct GContext {
    VEXAllocator* allocator;
    void (*log)(uint32_t level, const char* text, int length);
    oxa::ITracer* tracer;
    oxa::ITracer* tracer2;
};

// What the wrapper reads of a GContext.
struct EngineGlobalsRecord {
    VEXAllocator* allocator;
    void (*log)(uint32_t level, const char* text, int length);
    oxa::ITracer* tracer;
};

static_assert(offsetof(EngineGlobalsRecord, allocator) == offsetof(GContext, allocator));
static_assert(offsetof(EngineGlobalsRecord, log) == offsetof(GContext, log));
static_assert(offsetof(EngineGlobalsRecord, tracer) == offsetof(GContext, tracer));
static_assert(sizeof(EngineGlobalsRecord) == 3 * sizeof(void*));
static_assert(offsetof(GContext, allocator) == 0 * sizeof(void*));
static_assert(offsetof(GContext, log) == 1 * sizeof(void*));
static_assert(offsetof(GContext, tracer) == 2 * sizeof(void*));
static_assert(offsetof(GContext, tracer2) == 3 * sizeof(void*));
static_assert(sizeof(GContext) == 4 * sizeof(void*));
