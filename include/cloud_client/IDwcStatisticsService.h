#pragma once

// The host's cloud statistics service (interface 0x850e5478), asked of the service locator.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/vector.h"

struct IDwcStatisticsService : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x850e5478;
    using base_interface = oxa::IObject;

    // Yes (true) when statistics are not to be sent now.
    virtual bool IsSendingDisabled() = 0;
    // Hands the bytes over; a negative result is a failure.
    virtual oxa::result_t Send(const oxa::vector_t<uint8_t>& data) = 0;

protected:
    ~IDwcStatisticsService() = default;
};
