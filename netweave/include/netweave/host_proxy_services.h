#pragma once

// The host's own proxy service as the HTTP proxy adapter calls it: its look-up key and its form of
// a proxy entry, whose credentials are laid out apart from the module's ProxyServerEntry.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace netweave {

// The target a proxy is looked up for.
struct ProxyRequestKey {
    oxa::u16string_t host;
    uint16_t port = 0;
};

// One proxy in the host's form; kind and type take the values of ProxyServerEntry's.
struct HostProxyServerEntry {
    oxa::u16string_t address;
    uint16_t port = 0;
    oxa::u16string_t userName;
    oxa::u16string_t password;
    int32_t authKind = 0;
    int32_t proxyType = 0;
};

using HostProxyServerEntryVector = oxa::vector_t<HostProxyServerEntry>;

// The host's proxy settings provider (interface 0xdd4c14c3).
struct IHostProxySettingsProvider : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xdd4c14c3;
    using base_interface = oxa::IObject;

    // Fills the list of proxies for the target, to be tried in list order.
    virtual oxa::result_t ResolveProxy(const ProxyRequestKey& target, uint32_t proxyType,
                                       HostProxyServerEntryVector* proxies) = 0;
    // Completes the entry, above all its credentials.
    virtual oxa::result_t PromptProxyAuth(HostProxyServerEntry* entry) = 0;

protected:
    ~IHostProxySettingsProvider() = default;
};

// Beside the host's provider: takes note of the proxy a request used for a target.
struct IProxyUpdateSink : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x219bd025;
    using base_interface = oxa::IObject;

    virtual oxa::result_t ProxyUsed(const ProxyRequestKey& target, const HostProxyServerEntry& proxy) = 0;

protected:
    ~IProxyUpdateSink() = default;
};

}  // namespace netweave
