#pragma once

// The host's cloud-client facade, through which a module sends a request to a cloud service and
// waits for its answer. A host service (interface 0xeafd34bf), asked of the service locator.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

struct IDwcClientFacade : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xeafd34bf;
    using base_interface = oxa::IObject;

    // Sends the bytes [begin, end) to the named service and fills `response` with the answer
    // (possibly none). A negative result is a failure. Called from several threads at once.
    virtual oxa::result_t MakeSyncRequest(const oxa::string_t& service, const uint8_t* begin, const uint8_t* end,
                                          int32_t timeout, oxa::vector_t<uint8_t>* response) = 0;

protected:
    ~IDwcClientFacade() = default;
};
