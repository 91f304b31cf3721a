#pragma once

// The host's transport services as the raw connection context reaches them: a provider makes a
// connection to an address, the connection makes a raw transport, and the raw transport moves the
// bytes. Every failure is a negative code; a cancelled transfer answers OperationCancelled
// (0x80000051), a timed-out one OperationTimeout (0x80000221). Time-outs are in milliseconds.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"

namespace vex_engine {

struct TransportAddress {
    oxa::string_t host;  // dotted decimal
    oxa::string_t port;  // decimal
};

struct IRawTransport : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x2d6e81c4;
    using base_interface = oxa::IObject;

    // `size` holds the room in `buffer` and receives the bytes read.
    virtual oxa::result_t Read(void* buffer, uint32_t* size, uint32_t timeout) = 0;
    virtual oxa::result_t Write(const void* buffer, uint32_t size, uint32_t timeout) = 0;
    virtual oxa::result_t Close() = 0;

protected:
    ~IRawTransport() = default;
};

struct ITransportConnection : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x5be0137a;
    using base_interface = oxa::IObject;

    virtual oxa::result_t CreateRawTransport(uint32_t timeout, IRawTransport** out) = 0;

protected:
    ~ITransportConnection() = default;
};

struct ITransportProvider : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x71f4a90e;
    using base_interface = oxa::IObject;

    virtual oxa::result_t CreateConnection(const TransportAddress& address, ITransportConnection** out) = 0;

protected:
    ~ITransportProvider() = default;
};

}  // namespace vex_engine
