/*
 * Delivers one event synchronously to the user's callback, keeping it in the process-wide table
 * for the length of the delivery, and maps event codes to severities.
 */
#include "events.h"

#include <mutex>

#include "oem/helpers/qv_sdk/to_string.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"

namespace vexsdk {
namespace {

void TraceDebug(oxa::ITracer* tracer, const char* text) {
    oxa::TraceRecord record(tracer, oxa::trace_level::Debug);
    if (record.active()) oxa::TextFormatStream(record) << text;
}

}  // namespace

// Codes are tested as bit positions: code 2 gives 0x374 >> 2 = 0xdd, odd, so 2; code 3 gives 0x6e,
// even, then 0x8a >> 3 = 0x11, odd, so 1. The check against 9 also sends negative codes to 0 and
// keeps the shift below 32.
uint32_t EventSeverity(int32_t code) {
    const auto bit = static_cast<uint32_t>(code);
    if (bit > 9) return 0;
    if ((0x374u >> bit) & 1) return 2;
    if ((0x8au >> bit) & 1) return 1;
    return 0;
}

EventTable& EventTable::Instance() {
    // Never destroyed: callbacks on other threads may still fire while the process exits.
    static EventTable* table = new EventTable;
    return *table;
}

void FireUserEvent(const EventCallbackBlock& block, oxa::ITracer* tracer, uint64_t engine,
                   const EventRecord& record) {
    EventTable& table = EventTable::Instance();
    uint64_t handle = 0;
    {
        // The table keeps a pointer, not a copy, so the record must stay alive until Remove. The
        // lock ends with this block; holding it longer would block a callback that looks the
        // handle up.
        std::unique_lock lock(table.lock);
        handle = table.events.Insert(&record);
    }
    {
        oxa::TraceRecord line(tracer, oxa::trace_level::Debug);
        if (line.active()) {
            oxa::TextFormatStream(line) << "Calling user event callback, event: ["
                                        << qv_sdk::GetEventSeverityName(EventSeverity(record.code)) << "]["
                                        << qv_sdk::GetEventCodeName(static_cast<uint32_t>(record.code)) << "] "
                                        << record.message.c_str();
        }
    }
    if (block.callback) {
        try {
            block.callback(engine, handle, block.user_data);
        } catch (...) {
            oxa::TraceCurrentException(tracer, oxa::trace_level::Error, "Exception from event callback: ");
        }
    } else {
        TraceDebug(tracer, "Skipping call - user callback not registered");
    }
    TraceDebug(tracer, "Calling event callback: done");
    std::unique_lock lock(table.lock);
    table.events.Remove(handle);
}

}  // namespace vexsdk
