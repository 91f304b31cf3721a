#pragma once

// Serves the module's proxy interfaces over the host's own proxy provider: turns a URL into the
// host's look-up key and converts proxy entries both ways, checking type and authentication kind.

#include "netweave/IProxySettingsProvider.h"
#include "netweave/http_client_callbacks.h"
#include "oxa/rtl/object.h"
#include "ps/IProxySettingsProvider.h"

namespace netweave {

// The host's key for a URL: its host, and its port, else the scheme's (http 80, https 443), else
// 80. Throws oxa::network::UrlSyntaxError for a malformed URL and oxa::InvalidArgumentException
// ("unknown portname") for another scheme without a port.
ps::ProxyRequestKey MakeProxyRequestKey(const oxa::u16string_t& url);

// An adapter with one reference for the caller; throws when the locator lacks the allocator or the
// tracer, or `host` is null.
oxa::RefPtr<IProxySettingsProvider> MakeHttpProxyAdapter(oxa::IServiceLocator* locator,
                                                         ps::IProxySettingsProvider* host);

}  // namespace netweave
