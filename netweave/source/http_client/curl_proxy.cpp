/*
 * Reduces two kinds of proxy description to one UTF-8 setting and then puts that setting on a curl
 * handle. Both builders number the authentication alike, 1 for Basic and 2 for NTLM, and
 * ApplyProxy switches on those same numbers. An empty address means that no proxy was chosen,
 * whatever the other fields hold.
 */
#include "curl_proxy.h"

#include "oxa/rtl/conversion.h"

namespace netweave {

namespace {

oxa::string_t Utf8(const oxa::u16string_t& text) {
    oxa::string_t out;
    oxa::Utf16ToUtf8Converter::Convert(text.data(), text.data() + text.size(), out);
    return out;
}

}  // namespace

CurlProxySetting MakeCurlProxy(const ProxyServerEntry& entry) {
    CurlProxySetting proxy;
    proxy.address = Utf8(entry.address);
    proxy.port = entry.port;
    // For other kinds the names are left out of the setting, even when the entry carries some.
    if (entry.authKind == 1 || entry.authKind == 2) {
        proxy.authKind = static_cast<uint32_t>(entry.authKind);
        proxy.userName = Utf8(entry.userName);
        proxy.password = Utf8(entry.password);
    }
    return proxy;
}

CurlProxySetting MakeCurlProxy(const HttpProxySettings& settings) {
    CurlProxySetting proxy;
    // Without a host the port and the authorisation are dropped too, since ApplyProxy looks at
    // nothing else once the address is empty.
    if (settings.Host.empty()) return proxy;
    proxy.address = settings.Host;
    proxy.port = static_cast<uint16_t>(settings.Port);
    const RecordRef& auth = settings.AuthorizationSettings;
    if (auth.empty()) return proxy;
    // The record is reached through an untyped pointer, so the type id alone decides which cast is
    // valid. An id without a case keeps the proxy but sends no credentials.
    switch (auth.type_id()) {
        case record_ids::HttpProxyBasicAuthorization: {
            const auto& basic = *static_cast<const HttpProxyBasicAuthorization*>(auth.record);
            proxy.authKind = 1;
            proxy.userName = basic.UserName;
            proxy.password = basic.Password;
            break;
        }
        case record_ids::HttpProxyNtlmAuthorization: {
            const auto& ntlm = *static_cast<const HttpProxyNtlmAuthorization*>(auth.record);
            proxy.authKind = 2;
            proxy.userName = Utf8(ntlm.UserName);
            // NTLM takes the domain as part of the user name: domain CORP and user ann become
            // CORP\ann. With no domain the name goes through as it is.
            if (!ntlm.DomainName.empty()) {
                oxa::string_t user = Utf8(ntlm.DomainName);
                user.append("\\", 1);
                user.append(proxy.userName.c_str(), proxy.userName.size());
                proxy.userName = user;
            }
            proxy.password = Utf8(ntlm.Password);
            break;
        }
        default: break;
    }
    return proxy;
}

void ApplyProxy(CURL* easy, const CurlProxySetting& proxy) {
    if (proxy.address.empty()) {
        // The null also clears a proxy set earlier on the same handle.
        curl_easy_setopt(easy, CURLOPT_PROXY, static_cast<const char*>(nullptr));
        return;
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.address.c_str());
    // curl_easy_setopt is variadic and reads numeric options as long, so the casts here and below
    // are needed.
    curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    switch (proxy.authKind) {
        case 1:
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            if (!proxy.userName.empty()) {
                curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.userName.c_str());
                curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
            }
            break;
        case 2:
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NTLM));
            // Unlike the Basic case, the name is set even when it is empty; the password follows
            // only with a real name.
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.userName.c_str());
            if (!proxy.userName.empty()) curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
            break;
        default: break;
    }
}

}  // namespace netweave
