#pragma once

// The time-out a resolver stores for its callers; no resolver of the module bounds its own
// look-ups by it.

#include <cstdint>

#include "oxa/rtl/object.h"

namespace hostlookup {

struct IResolverTimeout : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x382f5449;
    using base_interface = oxa::IObject;

    virtual oxa::result_t SetTimeout(const uint32_t* timeout) = 0;
    virtual oxa::result_t GetTimeout(uint32_t* timeout) = 0;

protected:
    ~IResolverTimeout() = default;
};

}  // namespace hostlookup
