#pragma once

// The host's registry of object factories by class id: modules register theirs, and a client
// takes the factory of a class the host offers.

#include "oxa/rtl/object.h"

namespace oxa {

struct IObjectFactoryRegistry : IObject {
    static constexpr iid_t iid = 0x0ff1d94d;
    using base_interface = IObject;

    virtual result_t RegisterFactory(clsid_t clsid, IObjectFactory* factory) = 0;
    virtual result_t UnregisterFactory(clsid_t clsid) = 0;
    // The factory with a reference taken, or a failure code and none.
    virtual result_t GetFactory(clsid_t clsid, IObjectFactory** out) = 0;

protected:
    ~IObjectFactoryRegistry() = default;
};

}  // namespace oxa
