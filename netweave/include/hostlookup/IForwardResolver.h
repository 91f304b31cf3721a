#pragma once

// The host-name resolver of the network services module, as its callers see it: a host name in,
// address texts out. Asked of the service locator.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace hostlookup {

struct IForwardResolver : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xbd2ce545;
    using base_interface = oxa::IObject;

    // Appends the host's addresses as texts; `maxCount` null or 0 asks for all of them.
    virtual oxa::result_t Resolve(const oxa::u16string_t& hostName, const uint32_t* maxCount,
                                  oxa::vector_t<oxa::string_t>* addresses) = 0;

protected:
    ~IForwardResolver() = default;
};

// Takes the time-out a caller wants its look-ups bounded by; a null pointer changes nothing.
struct IResolverTimeoutReceiver : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x484154ff;
    using base_interface = oxa::IObject;

    virtual oxa::result_t SetTimeout(const uint32_t* timeout) = 0;

protected:
    ~IResolverTimeoutReceiver() = default;
};

}  // namespace hostlookup
