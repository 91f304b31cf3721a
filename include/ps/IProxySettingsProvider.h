#pragma once

// The host's own proxy settings provider: the proxy the host was configured with, handed to the
// modules that connect on its behalf, in the host's form of a proxy entry. The SDK engine serves
// it; the network module's proxy adapter and the wrapper's host callbacks call it.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace ps {

// The target a proxy is looked up for.
struct ProxyRequestKey {
    oxa::u16string_t host;
    uint16_t port = 0;
};

// One proxy in the host's form. auth_kind: 0 automatic, 1 basic, 2 NTLM; proxy_type 1 is HTTP.
// A destroyed entry's password is overwritten with 'z' before its storage goes, so every copy
// the host hands out, and every copy of it, wipes itself.
struct ProxyServerEntry {
    oxa::u16string_t host;
    uint16_t port = 0;
    oxa::u16string_t login;
    oxa::u16string_t password;
    int32_t auth_kind = 0;
    int32_t proxy_type = 0;

    ProxyServerEntry() = default;
    ProxyServerEntry(const ProxyServerEntry&) = default;
    ProxyServerEntry(ProxyServerEntry&&) = default;
    // The old texts leave through `other`, so the old password is wiped too.
    ProxyServerEntry& operator=(ProxyServerEntry other) noexcept {
        host.swap(other.host);
        std::swap(port, other.port);
        login.swap(other.login);
        password.swap(other.password);
        std::swap(auth_kind, other.auth_kind);
        std::swap(proxy_type, other.proxy_type);
        return *this;
    }
    ~ProxyServerEntry() { WipePassword(); }

    void WipePassword() {
        volatile char16_t* units = password.data();
        for (size_t i = 0; i < password.size(); ++i) units[i] = u'z';
    }
};

using ProxyServerEntryVector = oxa::vector_t<ProxyServerEntry>;

struct IProxySettingsProvider : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xdd4c14c3;
    using base_interface = oxa::IObject;

    // Appends the proxies for the target whose type is in the mask of supported types, to be
    // tried in list order; a failure code means no list.
    virtual oxa::result_t ResolveProxy(const ProxyRequestKey& target, uint32_t typeMask,
                                       ProxyServerEntryVector* proxies) = 0;
    // Completes the entry, above all its credentials.
    virtual oxa::result_t PromptProxyAuth(ProxyServerEntry* entry) = 0;

protected:
    ~IProxySettingsProvider() = default;
};

// Beside the host's provider: takes note of the proxy a request used for a target.
struct IProxyUpdateSink : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x219bd025;
    using base_interface = oxa::IObject;

    virtual oxa::result_t ProxyUsed(const ProxyRequestKey& target, const ProxyServerEntry& proxy) = 0;

protected:
    ~IProxyUpdateSink() = default;
};

// Beside the host's provider: told when a connection to the configured proxy failed.
struct IProxyConnectStore : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x8bac76d5;
    using base_interface = oxa::IObject;

    virtual oxa::result_t StoreFailedConnect() = 0;

protected:
    ~IProxyConnectStore() = default;
};

}  // namespace ps
