#pragma once

// The two adapters through which a session hands the engine's notifications to the host's sink:
// one record per call, or all records of one notification in one call in the newer address form.

#include <cstdint>

#include "DIdavo/ip_utils.h"
#include "oxa/rtl/object.h"

namespace vex_engine {

// One engine notification: a kind and the IPv4 address it concerns.
struct NotificationRecord {
    uint32_t kind;
    VEXIPAddress address;
};

// The newer address form: a family (0, 4 or 16), the mask and room for an IPv6 address.
struct NotificationRecordV2 {
    uint32_t kind;
    uint8_t family;
    uint8_t mask;
    uint8_t address[16];
};

// The host's sink, its operation 3. A negative result refuses the records.
struct INotificationSink : oxa::IObject {
    virtual oxa::result_t Notify(const void* records, uint32_t count) = 0;

protected:
    ~INotificationSink() = default;
};

using NotificationAdapter = int (*)(void* context, const NotificationRecord* records, uint32_t count);

// The record the session makes of an adapter and its context.
struct NotificationCallback {
    NotificationAdapter adapter;
    void* context;
};

// The batched adapter's context.
struct BatchedSinkContext {
    oxa::IAllocator* allocator;
    oxa::IObject* sink;
};

// Context: the sink. 1 without one, 0 for no records, 33 when the sink refuses a record.
int NotifyEach(void* context, const NotificationRecord* records, uint32_t count);
// Context: a BatchedSinkContext. As NotifyEach, and 3 when the buffer cannot be had.
int NotifyBatched(void* context, const NotificationRecord* records, uint32_t count);

}  // namespace vex_engine
