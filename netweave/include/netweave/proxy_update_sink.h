#pragma once

// The host's note of the proxy a request used for a target, beside its proxy settings provider.

#include "oxa/rtl/object.h"
#include "ps/IProxySettingsProvider.h"

namespace netweave {

struct IProxyUpdateSink : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x219bd025;
    using base_interface = oxa::IObject;

    virtual oxa::result_t ProxyUsed(const ps::Endpoint& target, const ProxyServerEntry& proxy) = 0;

protected:
    ~IProxyUpdateSink() = default;
};

}  // namespace netweave
