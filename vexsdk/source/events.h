#pragma once

// Events the library raises outside any call of the caller (update outcomes, proxy failures),
// delivered to the engine's callback while the event is registered in the process-wide table.

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "handle_table.h"
#include "oem/helpers/qv_sdk/rwlock.h"
#include "oxa/rtl/object.h"

namespace vexsdk {

struct EventRecord {
    int32_t code = 0;
    std::string message;
};

using EventCallback = void (*)(uint64_t engine, uint64_t event, void* user_data);

struct EventCallbackBlock {
    EventCallback callback = nullptr;
    void* user_data = nullptr;
};

// 2 for codes whose bit is in 0x374, 1 for those in 0x8a, else 0; codes above 9 (unsigned) give 0.
uint32_t EventSeverity(int32_t code);

// The table of events being delivered and its lock.
struct EventTable {
    qv_sdk::RwLock lock;
    HandleTable<const EventRecord> events;

    static EventTable& Instance();
};

// Registers the record, calls the callback (if any) with no lock held, then withdraws the record.
// An exception of the callback is traced and swallowed; failures to register or withdraw throw.
void FireUserEvent(const EventCallbackBlock& block, oxa::ITracer* tracer, uint64_t engine,
                   const EventRecord& record);

}  // namespace vexsdk
