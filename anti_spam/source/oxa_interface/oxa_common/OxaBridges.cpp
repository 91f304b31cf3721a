/*
 * Turns engine log lines into tracer records and engine allocation calls into calls on an
 * oxa::IAllocator. Log lines, including those about an allocator's exception, end in
 * OxaTraceWrite, which drops them while no sink is set. The sink's release store pairs with the
 * acquire load, so a thread that sees the tracer also sees its setup.
 */
#include "OxaBridges.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

std::atomic<oxa::ITracer*> g_sink{nullptr};

constexpr int32_t kLevelMap[] = {0, 200, 300, 500, 600, 700, 800, 900};

}  // namespace

void OxaTraceException(const char* name, const char* what) noexcept {
    char line[1000];
    const int n = snprintf(line, sizeof line, "Exception in (%s), content (%s)", name, what);
    if (n < 0) return;
    const int length = n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1;
    OxaTraceWrite(2, line, length);
}

int32_t EngineLevelToTraceLevel(uint32_t level) { return level <= 7 ? kLevelMap[level] : 0; }

void SetOxaTraceSink(oxa::ITracer* tracer) { g_sink.store(tracer, std::memory_order_release); }

oxa::ITracer* GetOxaTraceSink() { return g_sink.load(std::memory_order_acquire); }

void OxaTraceWrite(uint32_t level, const char* text, int length) {
    // The sink is read once into a local, so clearing it meanwhile cannot turn the checked pointer
    // into null.
    oxa::ITracer* tracer = GetOxaTraceSink();
    if (tracer == nullptr || text == nullptr || length < 0) return;
    try {
        char* record = nullptr;
        const auto size = static_cast<size_t>(length);
        if (tracer->OpenRecord(EngineLevelToTraceLevel(level), &record, size) != 0 || record == nullptr) return;
        // The text may end before the given length: "abc" with length 5 copies three bytes and
        // zeroes two, so the record never carries leftover memory.
        const size_t copied = strnlen(text, size);
        memcpy(record, text, copied);
        memset(record + copied, 0, size - copied);
        tracer->CommitRecord(record, size);
    } catch (...) {
        // A line that cannot be written is lost; the engine goes on.
    }
}

void* OXAMalloc(void* allocator, size_t size) {
    try {
        return static_cast<oxa::IAllocator*>(allocator)->Allocate(size);
    } catch (const std::exception& e) {
        OxaTraceException("OXAMalloc", e.what());
        return nullptr;
    }
}

void* OXARealloc(void* allocator, void* block, size_t size) {
    try {
        return static_cast<oxa::IAllocator*>(allocator)->Reallocate(block, size);
    } catch (const std::exception& e) {
        OxaTraceException("OXARealloc", e.what());
        return nullptr;
    }
}

void OXAFree(void* allocator, void* block) { static_cast<oxa::IAllocator*>(allocator)->Free(block); }

VEXAllocator MakeOxaAllocatorRecord(oxa::IAllocator* allocator) {
    return VEXAllocator{OXAMalloc, OXARealloc, OXAFree, allocator};
}
