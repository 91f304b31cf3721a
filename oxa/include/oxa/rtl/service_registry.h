#pragma once

// The host's registry of published objects: an object published under a class id answers the
// locator's requests for the interface ids it was published with.

#include "oxa/rtl/object.h"

namespace oxa {

// [first, last) over interface ids.
struct InterfaceIdList {
    const iid_t* first = nullptr;
    const iid_t* last = nullptr;
};

struct IServiceRegistry : IObject {
    static constexpr iid_t iid = 0x8e3f07a2;
    using base_interface = IObject;

    // The registry keeps its own reference to `object`.
    virtual result_t RegisterService(clsid_t clsid, const InterfaceIdList* ids, IObject* object) = 0;
    virtual result_t UnregisterService(clsid_t clsid) = 0;

protected:
    ~IServiceRegistry() = default;
};

}  // namespace oxa
