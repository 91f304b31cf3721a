#pragma once

// Which proxies a request to a URL goes through, as the network services module answers it, and
// the proxy record the network modules exchange.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace netweave {

// One proxy of a list; an empty address means a direct connection. authKind: 0 automatic,
// 1 basic, 2 NTLM.
struct ProxyServerEntry {
    oxa::u16string_t address;
    uint16_t port = 0;
    int32_t authKind = 0;
    oxa::u16string_t userName;
    oxa::u16string_t password;
    int32_t proxyType = 0;
};

namespace proxy_type {
inline constexpr uint32_t HTTP = 1;
}

using ProxyServerEntryVector = oxa::vector_t<ProxyServerEntry>;

struct IProxySettingsProvider : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x7eec5f72;
    using base_interface = oxa::IObject;

    // Fills `proxies` for the URL (an empty list: connect directly); the time-out bounds detection.
    virtual oxa::result_t GetProxy(const oxa::u16string_t& url, uint32_t typeMask, uint32_t timeout,
                                   ProxyServerEntryVector* proxies) = 0;
    // Credentials to use for the proxy from now on.
    virtual oxa::result_t UpdateProxy(const oxa::u16string_t& url, const ProxyServerEntry& proxy) = 0;

protected:
    ~IProxySettingsProvider() = default;
};

}  // namespace netweave
