/*
 * Counts the live holders of one shared context and feeds the engine log to a ring buffer and a
 * tracer. A constructor raises the count, Init fills the context while its caller is the only
 * holder, and the last destructor cuts the tracer off and drops the service references, all under
 * one mutex. The ring has its own mutex and the threshold is atomic, so neither depends on the
 * context lock.
 */
#include "GContextHolder.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "DIdavo/vex_log.h"
#include "OxaBridges.h"

namespace vex_engine::loader {
namespace {

struct ContextState {
    std::recursive_mutex mutex;
    uint32_t holders = 0;
    oxa::IAllocator* allocator = nullptr;
    oxa::ITracer* tracer = nullptr;
    VEXAllocator record{};
    GContext context{};

    // Module unload: whatever a holder left behind goes back.
    ~ContextState() {
        if (allocator != nullptr) allocator->Release();
        if (tracer != nullptr) tracer->Release();
    }
};

ContextState& State() {
    static ContextState state;
    return state;
}

constexpr size_t kRingSize = 65536;

struct Ring {
    std::mutex mutex;
    char bytes[kRingSize];
    size_t next = 0;
    bool wrapped = false;

    void Put(const char* text, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            bytes[next++] = text[i];
            // Keeps next below kRingSize between writes. Two bytes put at 65535 land at 65535 and
            // 0 and leave next at 1, with wrapped set for good.
            if (next == kRingSize) next = 0, wrapped = true;
        }
    }
};

Ring& LogRing() {
    static Ring ring;
    return ring;
}

std::atomic<int32_t> g_threshold{3};

}  // namespace

void SetLogThreshold(int32_t level) { g_threshold.store(level, std::memory_order_relaxed); }

void LoaderLogSink(int level, const char* text, int length) {
    if (text == nullptr || length < 0) return;
    {
        Ring& ring = LogRing();
        std::lock_guard lock(ring.mutex);
        ring.Put(text, strnlen(text, static_cast<size_t>(length)));
        ring.Put("\n", 1);
    }
    // The ring lock is already released here, so a tracer that logs in turn cannot deadlock on it.
    // With the threshold at 3, level 3 goes on and level 4 stays in the ring.
    if (level <= g_threshold.load(std::memory_order_relaxed)) OxaTraceWrite(static_cast<uint32_t>(level), text, length);
}

std::string LogRingBufferContents() {
    Ring& ring = LogRing();
    std::lock_guard lock(ring.mutex);
    if (!ring.wrapped) return std::string(ring.bytes, ring.next);
    // After a wrap, next marks the oldest byte: with next at 1, bytes 1 to 65535 come first and
    // byte 0 last.
    std::string out(ring.bytes + ring.next, kRingSize - ring.next);
    out.append(ring.bytes, ring.next);
    return out;
}

GContextHolder::GContextHolder() {
    ContextState& state = State();
    std::lock_guard lock(state.mutex);
    ++state.holders;
}

GContext* GContextHolder::Init(oxa::IAllocator* allocator, oxa::ITracer* tracer) {
    ContextState& state = State();
    std::lock_guard lock(state.mutex);
    // The constructor has already counted this holder, so 1 means no other is alive. With a second
    // one alive the arguments are ignored and the shared context is returned as it stands.
    if (state.holders <= 1) {
        state.record = MakeOxaAllocatorRecord(allocator);
        state.context = GContext{&state.record, OxaTraceWrite, tracer, tracer};
        SetOxaTraceSink(tracer);
        // Every line is formatted, so the ring buffer sees all of them; the threshold filters
        // what goes on to the tracer.
        vex_set_log_level(VEX_LOG_FLOOD);
        vex_set_log_callback(LoaderLogSink);
        allocator->AddRef();
        // Comes after the AddRef above, so a repeated Init with the same allocator cannot drop its
        // last reference in between.
        if (state.allocator != nullptr) state.allocator->Release();
        state.allocator = allocator;
        tracer->AddRef();
        if (state.tracer != nullptr) state.tracer->Release();
        state.tracer = tracer;
    }
    context_ = &state.context;
    allocator_record_ = state.context.allocator;
    return context_;
}

GContextHolder::~GContextHolder() {
    ContextState& state = State();
    std::lock_guard lock(state.mutex);
    if (--state.holders != 0) return;
    // A line logged after this must not reach a tracer that may be gone: the entries go before
    // the reference does.
    state.context.tracer = nullptr;
    state.context.tracer2 = nullptr;
    SetOxaTraceSink(nullptr);
    if (oxa::IAllocator* allocator = std::exchange(state.allocator, nullptr)) allocator->Release();
    if (oxa::ITracer* tracer = std::exchange(state.tracer, nullptr)) tracer->Release();
}

}  // namespace vex_engine::loader
