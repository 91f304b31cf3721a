#pragma once

// What libhostquery serves: class 0xeb5102dc, a host name's addresses as texts.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace hostquery {

inline constexpr oxa::clsid_t kHostResolverClass = 0xeb5102dc;

using AddressList = oxa::vector_t<oxa::string_t>;

// Each operation appends the host's address texts to `list`, then drops repeated texts from the
// whole list. The time-outs are accepted and not used; `reserved` is never written.
struct IHostResolver : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x7996082a;
    using base_interface = oxa::IObject;

    virtual oxa::result_t resolveDefault(const oxa::string_t& host, AddressList& list) = 0;
    virtual oxa::result_t resolveWithTimeout(const oxa::string_t& host, AddressList& list, uint32_t timeout) = 0;
    virtual oxa::result_t resolveAlt(const oxa::string_t& host, uint32_t timeout, AddressList& list,
                                     uint32_t* reserved) = 0;

protected:
    ~IHostResolver() = default;
};

// Two more ids for the same table: a query for either gives the same object.
struct IHostResolverTimed : IHostResolver {
    static constexpr oxa::iid_t iid = 0xb610d145;
    using base_interface = IHostResolver;

protected:
    ~IHostResolverTimed() = default;
};

struct IHostResolverAlt : IHostResolverTimed {
    static constexpr oxa::iid_t iid = 0xc117e1d3;
    using base_interface = IHostResolverTimed;

protected:
    ~IHostResolverAlt() = default;
};

}  // namespace hostquery
