#pragma once

// The host's own proxy settings provider: the proxy the host was configured with, handed to the
// modules that connect on its behalf.

#include <cstdint>

#include "netweave/IProxySettingsProvider.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"

namespace ps {

using netweave::ProxyServerEntry;
using netweave::ProxyServerEntryVector;

// Where the caller wants to go.
struct Endpoint {
    oxa::u16string_t host;
    uint16_t port = 0;
};

struct IProxySettingsProvider : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xdd4c14c3;
    using base_interface = oxa::IObject;

    // Appends the proxies for the target whose type is in the mask of supported types.
    virtual oxa::result_t ResolveProxy(const Endpoint& target, uint32_t typeMask, ProxyServerEntryVector* proxies) = 0;
    // Fills the entry with the credentials to try again with.
    virtual oxa::result_t PromptProxyAuth(ProxyServerEntry* entry) = 0;

protected:
    ~IProxySettingsProvider() = default;
};

}  // namespace ps
