#pragma once

// The engine libraries log through a plain levelled callback and allocate through a VEXAllocator
// record; these functions carry both onto the framework's tracer and allocator services. The
// engine object wrapper and the loader module each link their own copy.

#include <cstddef>
#include <cstdint>

#include "DIdavo/VEXAllocator.h"
#include "oxa/rtl/object.h"

// The tracer level of an engine log level: 1..7 give 200, 300, 500, 600, 700, 800, 900; any other 0.
int32_t EngineLevelToTraceLevel(uint32_t level);

// The module's log sink: one borrowed tracer pointer, read without a lock. Whoever sets it keeps
// the tracer alive until it clears it again.
void SetOxaTraceSink(oxa::ITracer* tracer);
oxa::ITracer* GetOxaTraceSink();

// Writes `length` bytes of the text as one record (cut at the text's end and padded with zero
// bytes); does nothing while the sink is empty. Never throws.
void OxaTraceWrite(uint32_t level, const char* text, int length);
// "Exception in (<name>), content (<what>)" at engine level 2, cut to 1000 bytes.
void OxaTraceException(const char* name, const char* what) noexcept;

// The VEXAllocator callbacks over an oxa::IAllocator passed as the user data. An allocator that
// throws makes OXAMalloc and OXARealloc return null after one error line.
void* OXAMalloc(void* allocator, size_t size);
void* OXARealloc(void* allocator, void* block, size_t size);
void OXAFree(void* allocator, void* block);

// {OXAMalloc, OXARealloc, OXAFree, allocator}.
VEXAllocator MakeOxaAllocatorRecord(oxa::IAllocator* allocator);
