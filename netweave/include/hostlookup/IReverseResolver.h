#pragma once

// The address-to-name resolver of the network services module.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace hostlookup {

struct ReverseLookupOptions {
    uint32_t maxCount = 0;  // most names wanted; 0 for all
    uint8_t variant = 0;    // read by no resolver; the DNS cache keeps it in its key
};

struct IReverseResolver : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x2b7b7d60;
    using base_interface = oxa::IObject;

    // Appends the address's host names; null options ask for all of them.
    virtual oxa::result_t Resolve(const oxa::string_t& address, const ReverseLookupOptions* options,
                                  oxa::vector_t<oxa::u16string_t>* names) = 0;

protected:
    ~IReverseResolver() = default;
};

}  // namespace hostlookup
