#pragma once

// The two time-out interfaces share the signature SetTimeout(const uint32_t*) but not its
// meaning (a null pointer is ignored by one and refused by the other), so each gets a side of
// its own that an object derives from.

#include "hostlookup/IForwardResolver.h"
#include "hostlookup/IResolverTimeout.h"

namespace netweave::dns {

class TimeoutReceiverSide : public hostlookup::IResolverTimeoutReceiver {
public:
    oxa::result_t SetTimeout(const uint32_t* timeout) final { return ReceiveTimeout(timeout); }

protected:
    virtual oxa::result_t ReceiveTimeout(const uint32_t* timeout) = 0;
    ~TimeoutReceiverSide() = default;
};

class TimeoutSide : public hostlookup::IResolverTimeout {
public:
    oxa::result_t SetTimeout(const uint32_t* timeout) final { return StoreTimeout(timeout); }
    oxa::result_t GetTimeout(uint32_t* timeout) final { return LoadTimeout(timeout); }

protected:
    virtual oxa::result_t StoreTimeout(const uint32_t* timeout) = 0;
    virtual oxa::result_t LoadTimeout(uint32_t* timeout) = 0;
    ~TimeoutSide() = default;
};

}  // namespace netweave::dns
