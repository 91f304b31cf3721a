#pragma once

// The proxy a request hands curl: built from a provider's entry or from the client's settings,
// and set on the easy handle.

#include <curl/curl.h>

#include "http_trace_writers.h"
#include "netweave/IProxySettingsProvider.h"
#include "netweave/http_client_records.h"

namespace netweave {

CurlProxySetting MakeCurlProxy(const ProxyServerEntry& entry);
CurlProxySetting MakeCurlProxy(const HttpProxySettings& settings);

// An empty setting leaves curl's own choice, which includes the environment's proxies.
void ApplyProxy(CURL* easy, const CurlProxySetting& proxy);

}  // namespace netweave
