/*
 * Turns the engine's notification callbacks into Notify calls on the host's sink. NotifyEach
 * passes the engine's records on unchanged, one at a time; NotifyBatched first converts them in a
 * temporary block from the context's allocator and then makes a single call. Both return 0 or a
 * small positive code, so the sink's own negative result is not passed back.
 */
#include "SessionNotifications.h"

#include <cstring>

namespace vex_engine {

namespace {

constexpr int kSinkFailed = 33;

// The sink is the host's object, of a type this module does not know.
__attribute__((no_sanitize("vptr"))) oxa::result_t Hand(oxa::IObject* sink, const void* records,
                                                        uint32_t count) {
    return static_cast<INotificationSink*>(sink)->Notify(records, count);
}

}  // namespace

int NotifyEach(void* context, const NotificationRecord* records, uint32_t count) {
    if (context == nullptr)
        return 1;
    auto* sink = static_cast<oxa::IObject*>(context);
    for (uint32_t i = 0; i < count; ++i) {
        // A refusal ends the loop, but the records before it have already been delivered.
        if (Hand(sink, &records[i], 1) < 0)
            return kSinkFailed;
    }
    return 0;
}

int NotifyBatched(void* context, const NotificationRecord* records, uint32_t count) {
    const auto* target = static_cast<const BatchedSinkContext*>(context);
    if (target == nullptr || target->sink == nullptr || target->allocator == nullptr)
        return 1;
    if (count == 0)
        return 0;
    // Guards the multiplication below. A record takes 24 bytes (22 and padding), so with a 32-bit
    // size_t a count above 178956970 stops here.
    if (count > SIZE_MAX / sizeof(NotificationRecordV2))
        return 3;
    auto* converted = static_cast<NotificationRecordV2*>(target->allocator->Allocate(count * sizeof(NotificationRecordV2)));
    if (converted == nullptr)
        return 3;
    for (uint32_t i = 0; i < count; ++i) {
        NotificationRecordV2& to = converted[i];
        to = NotificationRecordV2{};
        to.kind = records[i].kind;
        const VEXIPAddress& from = records[i].address;
        if ((from.p1 | from.p2 | from.p3 | from.p4) != 0) {
            to.family = 4;
            to.mask = from.mask;
            const uint8_t bytes[4] = {from.p1, from.p2, from.p3, from.p4};
            memcpy(to.address, bytes, sizeof bytes);
        }
    }
    const oxa::result_t handed = Hand(target->sink, converted, count);
    // Freed whatever the sink answered, so the sink must not keep the pointer after Notify
    // returns.
    target->allocator->Free(converted);
    return handed < 0 ? kSinkFailed : 0;
}

}  // namespace vex_engine
